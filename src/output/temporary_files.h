#pragma once
// The temporaries that an output pair is written through: created exclusively under names no
// other process can guess, removed when the run is interrupted, and cleared away when the run
// that made them no longer exists. Also the earlier files kept while the pair is replaced, the
// hold on the interrupt signals during that step, and the lock on tecplot/.

#include <sys/types.h>

#include <filesystem>
#include <functional>
#include <initializer_list>
#include <string>

#include "support/status.h"

namespace surfgen {

class InterruptCleanup;

// A temporary beside its target: ".<target name>.<pid>.<six random characters>.tmp".
struct TemporaryFile {
  std::filesystem::path path;
  int fd = -1;  // open for writing
};

// Creates a new temporary beside target with O_CREAT | O_EXCL | O_NOFOLLOW, carrying the
// permission bits of target (without setuid, setgid and sticky) when that is a file already.
// Failure: exit status 2, report naming target.
Status create_temporary(const std::filesystem::path& target, TemporaryFile& temp);

// As above, and tracked by cleanup from the moment it exists: the interrupt signals are held
// back from just before it is made until it is tracked.
Status create_temporary(const std::filesystem::path& target, TemporaryFile& temp,
                        InterruptCleanup& cleanup);

// A kept copy of target: a hard link under a new name ".<target name>.<pid>.<random>.kept",
// tracked by cleanup with no gap. false with errno set when it fails.
bool link_kept(const std::filesystem::path& target, std::filesystem::path& kept,
               InterruptCleanup& cleanup);

// As above, for a program with its own clean-up: track is called with the kept name while the
// interrupt signals are still held back.
bool link_kept(const std::filesystem::path& target, std::filesystem::path& kept,
               void (*track)(const std::filesystem::path&));

// Where hard links cannot be made: target renamed to a new kept name (never over an existing
// file). false with errno set when it fails.
bool rename_to_kept(const std::filesystem::path& target, std::filesystem::path& kept);

// The pid in a temporary name of one of targets, or 0 when name is none (earlier runs named
// them ".<target>.<pid>.tmp", which counts too).
pid_t temporary_owner(const std::string& name, std::initializer_list<const char*> targets);

// The pid in a kept name of one of targets, and which target it keeps; 0 when name is none.
pid_t kept_owner(const std::string& name, std::initializer_list<const char*> targets,
                 std::string& target);

// Removes the temporaries of targets in dir whose process no longer exists, and such kept
// copies that are only another name of their target as it is now. A kept copy that holds an
// earlier file no other name holds (its run ended before the pair was put back) stays.
void remove_stale_temporaries(const std::filesystem::path& dir,
                              std::initializer_list<const char*> targets);

// While one lives, SIGINT, SIGTERM and SIGHUP remove the tracked temporaries and kept copies,
// then end the process as the signal would have. One at a time.
class InterruptCleanup {
 public:
  InterruptCleanup();
  ~InterruptCleanup();
  InterruptCleanup(const InterruptCleanup&) = delete;
  InterruptCleanup& operator=(const InterruptCleanup&) = delete;

  // Removes path on a signal from now on (up to four paths).
  void track(const std::filesystem::path& path);
  // No longer removes path on a signal.
  void untrack(const std::filesystem::path& path);
};

// While one lives, SIGINT, SIGTERM and SIGHUP are held back on the calling thread (and the
// threads it starts): a signal that arrives meanwhile is dropped when it ends, as if it had come
// after the run. After hold_interrupts_to_exit() the hold is not let go until the process ends.
class InterruptHold {
 public:
  InterruptHold();
  ~InterruptHold();
  InterruptHold(const InterruptHold&) = delete;
  InterruptHold& operator=(const InterruptHold&) = delete;

 private:
  bool held_ = false;
  unsigned char was_blocked_[3] = {};
};

// For main: a hold taken from now on lasts until the process ends, so that the run's closing
// line and its exit status belong to the step the hold covers.
void hold_interrupts_to_exit();

// Between two cases of one process: the hold since hold_interrupts_to_exit is let go, and a
// signal that came during it takes effect now, as it would after the process had ended.
void let_held_interrupts_through();

// The note for a wait on the lock of dir, given the holder's pid (0 when unknown).
using LockWaitNote = std::function<void(const std::string& note)>;

// An exclusive lock on a directory (flock on the directory itself), waited for.
class DirectoryLock {
 public:
  DirectoryLock() = default;
  ~DirectoryLock();
  DirectoryLock(const DirectoryLock&) = delete;
  DirectoryLock& operator=(const DirectoryLock&) = delete;

  // Opens and locks dir; after 2 s of waiting, note gets one line naming the holder where the
  // kernel's list of locks tells it. Failure: exit status 2, report naming dir.
  Status acquire(const std::filesystem::path& dir, const LockWaitNote& note = {});

 private:
  int fd_ = -1;
};

// The pid that holds a lock on the file (device, inode) in text of the form of /proc/locks,
// or 0.
pid_t lock_holder(const std::string& locks, unsigned dev_major, unsigned dev_minor,
                  unsigned long inode);

}  // namespace surfgen
