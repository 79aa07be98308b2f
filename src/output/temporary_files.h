#pragma once
// The names of the files a commit (file_commit.h) goes through: temporaries created exclusively
// under names no other process can guess, kept copies of earlier files, and both cleared away
// when the run that made them no longer exists. Also the lock on a folder, with its note.

#include <sys/types.h>

#include <filesystem>
#include <functional>
#include <initializer_list>
#include <string>

#include "support/status.h"

namespace surfgen {

// A temporary beside its target: ".<target name>.<pid>.<six random characters>.tmp".
struct TemporaryFile {
  std::filesystem::path path;
  int fd = -1;  // open for writing
};

// The random part of a new name: six letters and digits. Tests give their own.
using NameSource = std::function<std::string()>;
std::string random_characters();

// Creates a new temporary for target with O_CREAT | O_EXCL | O_NOFOLLOW, in folder (empty: the
// folder of target), carrying the permission bits of target (without setuid, setgid and sticky)
// when that is a file already. A name that exists is never opened: the next is tried. Failure:
// exit status 2, report naming target.
Status create_temporary(const std::filesystem::path& target, TemporaryFile& temp,
                        const std::filesystem::path& folder = {},
                        const NameSource& names = random_characters);

// A hard link to from under a new temporary name for target, in folder (empty: the folder of
// target). false with errno set when it fails.
bool link_temporary(const std::filesystem::path& from, const std::filesystem::path& target,
                    const std::filesystem::path& folder, std::filesystem::path& made);

// A new name beside target for a kept copy: ".<target name>.<pid>.<random>.kept".
std::filesystem::path kept_name(const std::filesystem::path& target,
                                const NameSource& names = random_characters);

// Renames from to to, never over a file that has the name already (where the file system cannot
// say so, after a look). false with errno set when it fails.
bool rename_without_replacing(const std::filesystem::path& from, const std::filesystem::path& to);

// The pid in a temporary name of one of targets, or 0 when name is none (earlier runs named
// them ".<target>.<pid>.tmp", which counts too).
pid_t temporary_owner(const std::string& name, std::initializer_list<const char*> targets);

// The pid in a kept name of one of targets, and which target it keeps; 0 when name is none.
pid_t kept_owner(const std::string& name, std::initializer_list<const char*> targets,
                 std::string& target);

// Whether the process pid no longer exists (0 and this process's own pid never count).
bool process_gone(pid_t pid);

// Removes the temporaries and kept copies of targets in dir whose process no longer exists. Run
// after the commits such processes cut off are put back (file_commit.h), so that a kept copy
// left then is one whose commit was done.
void remove_stale_temporaries(const std::filesystem::path& dir,
                              std::initializer_list<const char*> targets);

// The text of the note for a wait on the lock of dir, given the holder's pid (0 when unknown).
std::string lock_wait_note(const std::filesystem::path& dir, pid_t holder);

// Gets the note for a wait on a lock.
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
