#pragma once
// The whole text of a small file, as the system's status files (/proc, /sys) are read, and
// its lines.

#include <string>
#include <string_view>
#include <vector>

namespace surfgen {

// The bytes of the file at path, read again after an interrupted read (EINTR); empty when it
// cannot be opened, and what was read before a failed read. Meant for files of a few pages:
// the answer is whole or partial, never a failure.
std::string read_small_file(const std::string& path);

// The lines of text without their '\n'; a last line without one counts, the empty end after
// a final '\n' does not. The views point into text.
std::vector<std::string_view> lines_of(std::string_view text);

}  // namespace surfgen
