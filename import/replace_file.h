#pragma once
// Replacing a file whole: the new content goes into a temporary beside it, renamed over it.

#include <filesystem>
#include <functional>
#include <string_view>

#include "support/status.h"

namespace surfgen::import {

// Hands the content to the file, in as many pieces as needed.
using Sink = std::function<bool(std::string_view)>;

// A file's new content, written in full into a temporary beside it and not yet in place. The
// temporary is removed when it is dropped or on SIGINT, SIGTERM or SIGHUP (while an
// ImportInterrupts lives).
class PendingFile {
 public:
  PendingFile() = default;
  ~PendingFile();
  PendingFile(const PendingFile&) = delete;
  PendingFile& operator=(const PendingFile&) = delete;

  // Creates a fresh temporary in the directory of target (never an existing name), with
  // target's mode when it exists, lets fill write the content through the sink, and with
  // sync flushes it to the disk. Fails with exit status 2 and a report naming target (no
  // temporary left); fill returns a failed Status to give up.
  Status prepare(const std::filesystem::path& target,
                 const std::function<Status(const Sink&)>& fill, bool sync = false);

  // Renames the temporary over target. With keep, an earlier target stays under a second name
  // until finish() or put_back(), and a signal puts it back. Fails with exit status 2 (target
  // as it was).
  Status commit(bool keep = false);
  // Ends the change: drops the earlier file kept by commit(true), and the rename reaches the disk.
  void finish();
  // Puts the earlier file back over target (or removes target when there was none).
  void put_back();

 private:
  std::filesystem::path target_, temp_, kept_;
  bool pending_ = false, committed_ = false, had_target_ = false;
};

// prepare, then commit: the whole replacement in one step.
Status replace_file(const std::filesystem::path& target,
                    const std::function<Status(const Sink&)>& fill, bool sync = false);

}  // namespace surfgen::import
