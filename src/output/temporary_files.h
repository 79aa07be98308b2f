#pragma once
// The temporaries that an output pair is written through: created exclusively under names no
// other process can guess, removed when the run is interrupted, and cleared away when the run
// that made them no longer exists.

#include <sys/types.h>

#include <filesystem>
#include <initializer_list>
#include <string>

#include "support/status.h"

namespace surfgen {

// A temporary beside its target: ".<target name>.<pid>.<six random characters>.tmp".
struct TemporaryFile {
  std::filesystem::path path;
  int fd = -1;  // open for writing
};

// Creates a new temporary beside target with O_CREAT | O_EXCL | O_NOFOLLOW, carrying the
// permission bits of target when that is a file already. Failure: exit status 2, report
// naming target.
Status create_temporary(const std::filesystem::path& target, TemporaryFile& temp);

// A hard link to target under a new temporary name; false with errno set when it fails.
bool link_temporary(const std::filesystem::path& target, std::filesystem::path& link);

// The pid in a temporary name of one of targets, or 0 when name is none (earlier runs named
// them ".<target>.<pid>.tmp", which counts too).
pid_t temporary_owner(const std::string& name, std::initializer_list<const char*> targets);

// Removes the temporaries of targets in dir whose process no longer exists.
void remove_stale_temporaries(const std::filesystem::path& dir,
                              std::initializer_list<const char*> targets);

// While one lives, SIGINT, SIGTERM and SIGHUP first put the pair back as it was and remove the
// tracked temporaries, then end the process as the signal would have. One at a time.
class InterruptCleanup {
 public:
  InterruptCleanup();
  ~InterruptCleanup();
  InterruptCleanup(const InterruptCleanup&) = delete;
  InterruptCleanup& operator=(const InterruptCleanup&) = delete;

  // Removes path on a signal from now on (up to four paths).
  void track(const std::filesystem::path& path);
  // On a signal from now on, rename kept over target (or, with kept empty, remove target).
  void restore_on_signal(const std::filesystem::path& kept, const std::filesystem::path& target);
  // No restore from now on.
  void clear_restore();
};

// An exclusive lock on a directory (flock on the directory itself), waited for.
class DirectoryLock {
 public:
  DirectoryLock() = default;
  ~DirectoryLock();
  DirectoryLock(const DirectoryLock&) = delete;
  DirectoryLock& operator=(const DirectoryLock&) = delete;

  // Opens and locks dir. Failure: exit status 2, report naming dir.
  Status acquire(const std::filesystem::path& dir);

 private:
  int fd_ = -1;
};

}  // namespace surfgen
