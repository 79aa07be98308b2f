#pragma once
// Setting integer keys in preproc.cfg, found as surfgen finds them.

#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "support/status.h"

namespace surfgen::import {

struct KeyValue {
  std::string key;
  int value = 0;
};

// Returns text with the number of each key replaced on the line where surfgen's lookup finds
// the key (every other byte kept), and a line "key = value" appended for a key that no line
// holds. Fails with exit status 2 when that line has no number within surfgen's 70 columns,
// when the new number would reach past them, or when an appended line would lie past the 100
// lines surfgen reads. notes gets one line per key saying what was done.
Status update_keys(std::string& text, const std::vector<KeyValue>& keys, const std::string& label,
                   std::vector<std::string>& notes);

// A change of a keyword file worked out in full, not yet made: the file to replace (a
// symbolic link's target) and its new text.
struct ConfigChange {
  std::filesystem::path target;
  std::string text;
};

// update_keys on the file at path (which need not exist), with everything the replacement
// needs checked first: path a symbolic link is followed to its target (a dangling one is
// refused), a file that is not regular or not writable (read-only) and a folder the temporary
// cannot be made in are refused with the reason. Failure: exit status 2, nothing changed.
Status plan_config_update(const std::filesystem::path& path, const std::vector<KeyValue>& keys,
                          std::vector<std::string>& notes, ConfigChange& change);

// plan_config_update, then the file replaced through a temporary in its own folder, with its
// mode, flushed to the disk before the rename.
Status update_config_file(const std::filesystem::path& path, const std::vector<KeyValue>& keys,
                          std::vector<std::string>& notes);

}  // namespace surfgen::import
