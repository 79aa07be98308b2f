#pragma once
// The keyword configuration reader: a file copied into a fixed line buffer, and the lookup
// of one number by its key.

#include <array>
#include <filesystem>
#include <string_view>
#include <utility>

#include "support/console.h"
#include "support/status.h"

namespace surfgen {

inline constexpr int kBufferLines = 100;
inline constexpr int kLineWidth = 70;

// One configuration file as the reader sees it: 100 lines of exactly 70 characters, blank
// padded; lines past the file's end are all blanks.
struct LineBuffer {
  std::array<std::array<char, kLineWidth>, kBufferLines> lines;

  LineBuffer() { clear(); }
  // Sets every line to blanks.
  void clear();
  // Line k (1-based) as 70 characters.
  std::string_view line(int k) const {
    return std::string_view(lines[static_cast<std::size_t>(k - 1)].data(), kLineWidth);
  }
};

// Replaces buffer with the first 100 lines of text, each cut at 70 characters; a line ends
// at '\n' and any '\r' before it stays in the line, as it does when a file is loaded.
void fill_line_buffer(std::string_view text, LineBuffer& buffer);

// Loads the file at path into buffer. An absent file is created empty when must_exist is
// false (*created, when given, tells whether it was); otherwise, and whenever the file cannot
// be opened or read or is not a regular file, fails with kExitIo and a report naming the file
// and the reason.
Status load_keyword_file(const std::filesystem::path& path, bool must_exist, LineBuffer& buffer,
                         bool* created = nullptr);

// Where stringparser finds key: the first of the lines (1-based) that hold it as a word, the
// column (0-based) where it begins there, and how many lines hold it; line 0 when none does.
struct KeyPosition {
  int line = 0;
  std::size_t column = 0;
  int count = 0;
};
KeyPosition find_key(std::string_view key, const LineBuffer& buffer);

// Columns [first, last) of the number text that stringparser reads in line for the key found
// at column: the first character of the numeric set after the key and the one character that
// follows it, up to the next one outside the set. first == last == line.size() when there is none.
std::pair<std::size_t, std::size_t> value_columns(std::string_view line, std::size_t column,
                                                  std::size_t key_size);

// Looks up key in buffer and reads the number after it into value. Sets error_flag to 1 and
// writes the not-found line when no line holds key as a word, else sets it to 0; writes the
// two warning lines when several lines do. A number text that cannot be read fails with
// kExitIo and a report naming label, line, column, key and text (no warning lines then).
Status stringparser(std::string_view key, const LineBuffer& buffer, int& error_flag,
                    std::string_view label, Console& console, float& value);

}  // namespace surfgen
