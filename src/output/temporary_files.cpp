/*
 * Makes the hidden names that files carry on their way to a target, reads the owning pid back out
 * of such names, and locks a folder. Creation and parsing share one name format, which lets
 * remove_stale_temporaries tell a dead run's leftovers from other files in the folder. The helpers
 * that claim a name rely on the kernel to refuse a taken one where it can. DirectoryLock polls for
 * a while, then uses lock_holder to say who is in the way, and at last blocks.
 */
#include "output/temporary_files.h"

#include <dirent.h>
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <stdio.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <climits>
#include <cstring>
#include <random>
#include <vector>

#include "support/small_file.h"

namespace surfgen {
namespace {

constexpr int kAttempts = 100;
constexpr std::size_t kRandomChars = 6;

// For target out/a.vtk, pid 4242, random part aB3xY9 and suffix .tmp this gives
// ".a.vtk.4242.aB3xY9.tmp". owner_with_ending parses the same form, so the two must change
// together.
std::string name_for(const std::filesystem::path& target, const NameSource& names,
                     const char* suffix) {
  std::string name = ".";
  name += target.filename().native();
  name += '.';
  name += std::to_string(::getpid());
  name += '.';
  name += names();
  name += suffix;
  return name;
}

bool is_alnum(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

// Parses the pid out of name when it is ".<target>.<pid><rest>" with rest one of the accepted
// endings; 0 otherwise.
pid_t owner_with_ending(const std::string& name, const char* target, bool kept) {
  const std::string prefix = std::string(".") + target + ".";
  if (name.compare(0, prefix.size(), prefix) != 0) return 0;
  std::size_t p = prefix.size();
  std::size_t digits_end = p;
  while (digits_end < name.size() && name[digits_end] >= '0' && name[digits_end] <= '9')
    ++digits_end;
  // At most nine digits: 999999999 still fits a 32-bit pid_t, so the conversion below cannot
  // overflow.
  if (digits_end == p || digits_end - p > 9) return 0;
  const std::string rest = name.substr(digits_end);
  const std::string ending = kept ? ".kept" : ".tmp";
  // The length is tested first, which keeps rest[0] and the compare inside the string.
  // ".aB3xY9.tmp" passes with 1 + 6 + 4 = 11 characters.
  bool random_part = rest.size() == 1 + kRandomChars + ending.size() && rest[0] == '.' &&
                     rest.compare(1 + kRandomChars, ending.size(), ending) == 0;
  for (std::size_t k = 1; random_part && k <= kRandomChars; ++k) random_part = is_alnum(rest[k]);
  // A bare ".tmp" after the pid, with no random part, counts for temporaries but not for kept
  // copies.
  if (!random_part && (kept || rest != ".tmp")) return 0;
  pid_t pid = 0;
  std::from_chars(name.data() + p, name.data() + digits_end, pid);
  return pid;
}

}  // namespace

std::string random_characters() {
  static const char kChars[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  // The remainder by 62 covers the 26 + 26 + 10 characters and leaves out the terminating zero of
  // kChars.
  std::random_device device;
  std::string text;
  for (std::size_t k = 0; k < kRandomChars; ++k) text.push_back(kChars[device() % 62]);
  return text;
}

Status create_temporary(const std::filesystem::path& target, TemporaryFile& temp,
                        const std::filesystem::path& folder, const NameSource& names) {
  struct stat old {};
  // stat follows a symbolic link, so the bits come from the file it leads to. With no regular file
  // there, the new one gets 0666 less the umask.
  const bool has_old = ::stat(target.c_str(), &old) == 0 && S_ISREG(old.st_mode);
  const std::filesystem::path dir = folder.empty() ? target.parent_path() : folder;
  for (int attempt = 0; attempt < kAttempts; ++attempt) {
    std::filesystem::path path = dir / name_for(target, names, ".tmp");
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
    // Only a taken name is worth another try; other errors, such as a missing folder, would come
    // back for each name.
    if (fd < 0 && errno == EEXIST) continue;
    if (fd < 0) {
      return Status::fail(kExitIo,
                          target.string() + ": cannot open for writing: " + std::strerror(errno));
    }
    // A replaced file keeps its permissions but never gains privileges from them.
    if (has_old && ::fchmod(fd, old.st_mode & 0777) != 0) {
      // Saved at once, because close and unlink may overwrite errno before the report is built.
      int err = errno;
      ::close(fd);
      ::unlink(path.c_str());
      return Status::fail(kExitIo,
                          target.string() + ": cannot set its permissions: " + std::strerror(err));
    }
    // temp is filled in on success only; from here the caller has to close the descriptor and
    // remove or rename the file.
    temp.path = path;
    temp.fd = fd;
    return Status::ok();
  }
  return Status::fail(kExitIo,
                      target.string() + ": cannot open for writing: no free temporary name");
}

// Only builds the name and does not look whether it exists; rename_without_replacing is what
// refuses a taken one.
std::filesystem::path kept_name(const std::filesystem::path& target, const NameSource& names) {
  return target.parent_path() / name_for(target, names, ".kept");
}

bool link_temporary(const std::filesystem::path& from, const std::filesystem::path& target,
                    const std::filesystem::path& folder, std::filesystem::path& made) {
  const std::filesystem::path dir = folder.empty() ? target.parent_path() : folder;
  for (int attempt = 0; attempt < kAttempts; ++attempt) {
    std::filesystem::path path = dir / name_for(target, random_characters, ".tmp");
    if (::link(from.c_str(), path.c_str()) == 0) {
      made = path;
      return true;
    }
    // Errors other than a taken name end the search with errno from link, for example EXDEV when
    // folder is on another file system.
    if (errno != EEXIST) return false;
  }
  errno = EEXIST;
  return false;
}

bool rename_without_replacing(const std::filesystem::path& from, const std::filesystem::path& to) {
  int r = ::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE);
  // EINVAL comes from a file system without support for the flag, ENOSYS from a kernel without the
  // call. Other errors, EEXIST among them, go to the caller.
  if (r != 0 && (errno == EINVAL || errno == ENOSYS)) {
    // A file system that cannot say so gets the plain rename after a look (the name holds this
    // process's pid and random characters).
    struct stat st {};
    // lstat rather than stat, so that a dangling symbolic link also counts as a taken name.
    if (::lstat(to.c_str(), &st) == 0) {
      errno = EEXIST;
      return false;
    }
    r = ::rename(from.c_str(), to.c_str());
  }
  return r == 0;
}

pid_t temporary_owner(const std::string& name, std::initializer_list<const char*> targets) {
  for (const char* target : targets) {
    if (pid_t pid = owner_with_ending(name, target, false)) return pid;
  }
  return 0;
}

pid_t kept_owner(const std::string& name, std::initializer_list<const char*> targets,
                 std::string& target) {
  for (const char* t : targets) {
    if (pid_t pid = owner_with_ending(name, t, true)) {
      target = t;
      return pid;
    }
  }
  return 0;
}

bool process_gone(pid_t pid) {
  // Signal 0 delivers nothing and only checks that the process exists. EPERM means it is alive
  // under another user, so ESRCH alone counts as gone. The test pid > 0 comes first because kill
  // gives zero and negative numbers a meaning for process groups.
  return pid > 0 && pid != ::getpid() && ::kill(pid, 0) != 0 && errno == ESRCH;
}

void remove_stale_temporaries(const std::filesystem::path& dir,
                              std::initializer_list<const char*> targets) {
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return;
  while (const dirent* e = ::readdir(d)) {
    std::string target;
    // A name of neither form yields pid 0, which process_gone refuses, so unrelated entries stay.
    // With flags 0 unlinkat does not remove directories.
    if (process_gone(temporary_owner(e->d_name, targets)) ||
        process_gone(kept_owner(e->d_name, targets, target))) {
      ::unlinkat(::dirfd(d), e->d_name, 0);
    }
  }
  ::closedir(d);
}

pid_t lock_holder(const std::string& locks, unsigned dev_major, unsigned dev_minor,
                  unsigned long inode) {
  // Lines such as "1: FLOCK  ADVISORY  WRITE 4242 08:01:1234 0 EOF"; a waiter's line has "->".
  std::size_t start = 0;
  while (start < locks.size()) {
    std::size_t end = locks.find('\n', start);
    if (end == std::string::npos) end = locks.size();
    const std::string line = locks.substr(start, end - start);
    start = end + 1;
    // A waiter's line names a process that is itself queued for the lock, not the holder.
    if (line.find("->") != std::string::npos) continue;
    std::vector<std::string> words;
    for (std::size_t p = 0; p < line.size();) {
      while (p < line.size() && line[p] == ' ') ++p;
      std::size_t q = line.find(' ', p);
      if (q == std::string::npos) q = line.size();
      if (q > p) words.push_back(line.substr(p, q - p));
      p = q;
    }
    // The sample line splits into words[4] = "4242", the pid, and words[5] = "08:01:1234", the
    // device and inode.
    if (words.size() < 6) continue;
    const std::string& id = words[5];
    std::size_t c1 = id.find(':');
    std::size_t c2 = c1 == std::string::npos ? c1 : id.find(':', c1 + 1);
    if (c2 == std::string::npos) continue;
    unsigned ma = 0, mi = 0;
    unsigned long ino = 0;
    const char* s = id.data();
    // Major and minor are hexadecimal, the inode decimal: "08:01:1234" is 8, 1 and 1234. Each
    // parse must stop exactly at the end of its field, so trailing characters rule the line out.
    if (std::from_chars(s, s + c1, ma, 16).ptr != s + c1 ||
        std::from_chars(s + c1 + 1, s + c2, mi, 16).ptr != s + c2 ||
        std::from_chars(s + c2 + 1, s + id.size(), ino).ptr != s + id.size()) {
      continue;
    }
    if (ma != dev_major || mi != dev_minor || ino != inode) continue;
    pid_t pid = 0;
    const std::string& p = words[4];
    // A pid of zero or below names no process to report, so the search goes on to the next line.
    if (std::from_chars(p.data(), p.data() + p.size(), pid).ptr == p.data() + p.size() && pid > 0)
      return pid;
  }
  return 0;
}

std::string lock_wait_note(const std::filesystem::path& dir, pid_t holder) {
  std::string text = "waiting for the lock on " + dir.string();
  if (holder > 0) text += " held by process " + std::to_string(holder);
  return text;
}

DirectoryLock::~DirectoryLock() {
  // Closing the descriptor releases the flock; there is no separate unlock.
  if (fd_ >= 0) ::close(fd_);
}

Status DirectoryLock::acquire(const std::filesystem::path& dir, const LockWaitNote& note) {
  // O_CLOEXEC keeps a program started by this process from inheriting the descriptor and holding
  // the lock on.
  fd_ = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd_ < 0)
    return Status::fail(kExitIo, dir.string() + ": cannot open: " + std::strerror(errno));
  // Reads errno when called, so it must follow the failed flock directly.
  auto failed = [&dir] {
    return Status::fail(kExitIo, dir.string() + ": cannot lock: " + std::strerror(errno));
  };
  // Tried without waiting for 2 s, then one note and the wait itself.
  timespec start{};
  ::clock_gettime(CLOCK_MONOTONIC, &start);
  for (;;) {
    if (::flock(fd_, LOCK_EX | LOCK_NB) == 0) return Status::ok();
    if (errno != EWOULDBLOCK && errno != EINTR) return failed();
    timespec now{};
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    // The nanosecond part may be negative: from 10.9 s to 13.0 s gives 3000 - 900 = 2100 ms, which
    // ends the polling.
    const long long waited_ms =
        (now.tv_sec - start.tv_sec) * 1000LL + (now.tv_nsec - start.tv_nsec) / 1'000'000;
    if (waited_ms >= 2000) break;
    const timespec pause{0, 20'000'000};
    ::nanosleep(&pause, nullptr);
  }
  if (note) {
    struct stat st {};
    pid_t holder = 0;
    // Finding the holder is optional: if any step fails, holder stays 0 and the note leaves the
    // process out.
    if (::fstat(fd_, &st) == 0) {
      holder = lock_holder(read_small_file("/proc/locks"), major(st.st_dev), minor(st.st_dev),
                           static_cast<unsigned long>(st.st_ino));
    }
    note(lock_wait_note(dir, holder));
  }
  while (::flock(fd_, LOCK_EX) != 0) {
    // A signal handler may interrupt the blocking call, which is no failure, so the wait starts
    // again.
    if (errno == EINTR) continue;
    return failed();
  }
  return Status::ok();
}

}  // namespace surfgen
