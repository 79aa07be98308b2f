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

std::string random_name(const std::filesystem::path& target, const char* suffix) {
  static const char kChars[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  std::random_device device;
  std::string name = ".";
  name += target.filename().native();
  name += '.';
  name += std::to_string(::getpid());
  name += '.';
  for (std::size_t k = 0; k < kRandomChars; ++k) name.push_back(kChars[device() % 62]);
  name += suffix;
  return name;
}

bool is_alnum(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

// What the signal handler sees: fixed storage only, written before the flags that publish it.
constexpr int kSlots = 4;
char g_tracked[kSlots][PATH_MAX];
volatile sig_atomic_t g_tracked_used[kSlots];
constexpr int kSignals[] = {SIGINT, SIGTERM, SIGHUP};
struct sigaction g_previous[3];
bool g_installed[3];
bool g_hold_to_exit = false;
sigset_t g_blocked_before_hold;  // the mask when hold_interrupts_to_exit was called

void copy_path(char* to, const std::filesystem::path& p) {
  const std::string& s = p.native();
  std::size_t n = s.size() < PATH_MAX - 1 ? s.size() : PATH_MAX - 1;
  std::memcpy(to, s.data(), n);
  to[n] = '\0';
}

sigset_t interrupt_set() {
  sigset_t set;
  sigemptyset(&set);
  for (int sig : kSignals) sigaddset(&set, sig);
  return set;
}

// The interrupt signals held back on this thread for a short step; a signal that came
// meanwhile is taken when it ends.
class BriefHold {
 public:
  BriefHold() {
    sigset_t set = interrupt_set();
    ::pthread_sigmask(SIG_BLOCK, &set, &before_);
  }
  ~BriefHold() { ::pthread_sigmask(SIG_SETMASK, &before_, nullptr); }
  BriefHold(const BriefHold&) = delete;
  BriefHold& operator=(const BriefHold&) = delete;

 private:
  sigset_t before_;
};

extern "C" void on_interrupt(int sig) {
  int saved = errno;
  for (int k = 0; k < kSlots; ++k) {
    if (g_tracked_used[k]) ::unlink(g_tracked[k]);
  }
  errno = saved;
  // The handler was reset to the default: the signal ends the process once this returns.
  ::raise(sig);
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
  if (digits_end == p || digits_end - p > 9) return 0;
  const std::string rest = name.substr(digits_end);
  const std::string ending = kept ? ".kept" : ".tmp";
  bool random_part = rest.size() == 1 + kRandomChars + ending.size() && rest[0] == '.' &&
                     rest.compare(1 + kRandomChars, ending.size(), ending) == 0;
  for (std::size_t k = 1; random_part && k <= kRandomChars; ++k) random_part = is_alnum(rest[k]);
  if (!random_part && (kept || rest != ".tmp")) return 0;
  pid_t pid = 0;
  std::from_chars(name.data() + p, name.data() + digits_end, pid);
  return pid;
}

}  // namespace

Status create_temporary(const std::filesystem::path& target, TemporaryFile& temp) {
  struct stat old {};
  const bool has_old = ::stat(target.c_str(), &old) == 0 && S_ISREG(old.st_mode);
  for (int attempt = 0; attempt < kAttempts; ++attempt) {
    std::filesystem::path path = target.parent_path() / random_name(target, ".tmp");
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
    if (fd < 0 && errno == EEXIST) continue;
    if (fd < 0) {
      return Status::fail(kExitIo,
                          target.string() + ": cannot open for writing: " + std::strerror(errno));
    }
    // A replaced file keeps its permissions but never gains privileges from them.
    if (has_old && ::fchmod(fd, old.st_mode & 0777) != 0) {
      int err = errno;
      ::close(fd);
      ::unlink(path.c_str());
      return Status::fail(kExitIo,
                          target.string() + ": cannot set its permissions: " + std::strerror(err));
    }
    temp.path = path;
    temp.fd = fd;
    return Status::ok();
  }
  return Status::fail(kExitIo,
                      target.string() + ": cannot open for writing: no free temporary name");
}

Status create_temporary(const std::filesystem::path& target, TemporaryFile& temp,
                        InterruptCleanup& cleanup) {
  BriefHold hold;
  Status st = create_temporary(target, temp);
  if (st.is_ok()) cleanup.track(temp.path);
  return st;
}

namespace {

// A hard link to target under a new kept name; the caller holds the interrupt signals back.
bool link_kept_name(const std::filesystem::path& target, std::filesystem::path& kept) {
  for (int attempt = 0; attempt < kAttempts; ++attempt) {
    std::filesystem::path path = target.parent_path() / random_name(target, ".kept");
    if (::link(target.c_str(), path.c_str()) == 0) {
      kept = path;
      return true;
    }
    if (errno != EEXIST) return false;
  }
  errno = EEXIST;
  return false;
}

}  // namespace

bool link_kept(const std::filesystem::path& target, std::filesystem::path& kept,
               InterruptCleanup& cleanup) {
  BriefHold hold;
  if (!link_kept_name(target, kept)) return false;
  cleanup.track(kept);
  return true;
}

bool link_kept(const std::filesystem::path& target, std::filesystem::path& kept,
               void (*track)(const std::filesystem::path&)) {
  BriefHold hold;
  if (!link_kept_name(target, kept)) return false;
  track(kept);
  return true;
}

bool rename_to_kept(const std::filesystem::path& target, std::filesystem::path& kept) {
  for (int attempt = 0; attempt < kAttempts; ++attempt) {
    std::filesystem::path path = target.parent_path() / random_name(target, ".kept");
    // Never over a file that has the name already; a file system that cannot say so gets the
    // plain rename after a look (the name holds this process's pid and random characters).
    int r = ::renameat2(AT_FDCWD, target.c_str(), AT_FDCWD, path.c_str(), RENAME_NOREPLACE);
    if (r != 0 && (errno == EINVAL || errno == ENOSYS)) {
      struct stat st {};
      if (::lstat(path.c_str(), &st) == 0) continue;
      r = ::rename(target.c_str(), path.c_str());
    }
    if (r == 0) {
      kept = path;
      return true;
    }
    if (errno != EEXIST) return false;
  }
  errno = EEXIST;
  return false;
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

void remove_stale_temporaries(const std::filesystem::path& dir,
                              std::initializer_list<const char*> targets) {
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return;
  auto gone = [](pid_t owner) {
    return owner > 0 && owner != ::getpid() && ::kill(owner, 0) != 0 && errno == ESRCH;
  };
  while (const dirent* e = ::readdir(d)) {
    if (gone(temporary_owner(e->d_name, targets))) {
      ::unlinkat(::dirfd(d), e->d_name, 0);
      continue;
    }
    std::string target;
    if (!gone(kept_owner(e->d_name, targets, target))) continue;
    struct stat kept {
    }, now{};
    if (::fstatat(::dirfd(d), e->d_name, &kept, AT_SYMLINK_NOFOLLOW) == 0 &&
        ::fstatat(::dirfd(d), target.c_str(), &now, AT_SYMLINK_NOFOLLOW) == 0 &&
        kept.st_dev == now.st_dev && kept.st_ino == now.st_ino) {
      ::unlinkat(::dirfd(d), e->d_name, 0);
    }
  }
  ::closedir(d);
}

InterruptCleanup::InterruptCleanup() {
  for (int k = 0; k < kSlots; ++k) g_tracked_used[k] = 0;
  struct sigaction action {};
  action.sa_handler = on_interrupt;
  action.sa_mask = interrupt_set();
  action.sa_flags = SA_RESETHAND;
  for (int k = 0; k < 3; ++k) {
    // A signal the run was started to ignore (nohup) stays ignored.
    g_installed[k] = ::sigaction(kSignals[k], nullptr, &g_previous[k]) == 0 &&
                     g_previous[k].sa_handler != SIG_IGN &&
                     ::sigaction(kSignals[k], &action, nullptr) == 0;
  }
}

InterruptCleanup::~InterruptCleanup() {
  for (int k = 0; k < 3; ++k) {
    if (g_installed[k]) ::sigaction(kSignals[k], &g_previous[k], nullptr);
  }
  for (int k = 0; k < kSlots; ++k) g_tracked_used[k] = 0;
}

void InterruptCleanup::track(const std::filesystem::path& path) {
  for (int k = 0; k < kSlots; ++k) {
    if (g_tracked_used[k]) continue;
    copy_path(g_tracked[k], path);
    g_tracked_used[k] = 1;
    return;
  }
}

void InterruptCleanup::untrack(const std::filesystem::path& path) {
  for (int k = 0; k < kSlots; ++k) {
    if (g_tracked_used[k] && path.native() == g_tracked[k]) g_tracked_used[k] = 0;
  }
}

InterruptHold::InterruptHold() {
  sigset_t set = interrupt_set(), before;
  if (::pthread_sigmask(SIG_BLOCK, &set, &before) != 0) return;
  held_ = true;
  for (int k = 0; k < 3; ++k) was_blocked_[k] = sigismember(&before, kSignals[k]) == 1;
}

InterruptHold::~InterruptHold() {
  if (!held_ || g_hold_to_exit) return;
  // Each signal that came during the hold is taken off before the mask is let go.
  sigset_t release;
  sigemptyset(&release);
  for (int k = 0; k < 3; ++k) {
    if (!was_blocked_[k]) sigaddset(&release, kSignals[k]);
  }
  const timespec now{0, 0};
  for (;;) {
    sigset_t pending;
    if (::sigpending(&pending) != 0) break;
    bool any = false;
    for (int sig : kSignals)
      any = any || (sigismember(&release, sig) && sigismember(&pending, sig));
    if (!any || ::sigtimedwait(&release, nullptr, &now) < 0) break;
  }
  ::pthread_sigmask(SIG_UNBLOCK, &release, nullptr);
}

void hold_interrupts_to_exit() {
  ::pthread_sigmask(SIG_BLOCK, nullptr, &g_blocked_before_hold);
  g_hold_to_exit = true;
}

void let_held_interrupts_through() {
  if (!g_hold_to_exit) return;
  sigset_t release;
  sigemptyset(&release);
  for (int sig : kSignals) {
    if (sigismember(&g_blocked_before_hold, sig) != 1) sigaddset(&release, sig);
  }
  ::pthread_sigmask(SIG_UNBLOCK, &release, nullptr);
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
    if (line.find("->") != std::string::npos) continue;
    std::vector<std::string> words;
    for (std::size_t p = 0; p < line.size();) {
      while (p < line.size() && line[p] == ' ') ++p;
      std::size_t q = line.find(' ', p);
      if (q == std::string::npos) q = line.size();
      if (q > p) words.push_back(line.substr(p, q - p));
      p = q;
    }
    if (words.size() < 6) continue;
    const std::string& id = words[5];
    std::size_t c1 = id.find(':');
    std::size_t c2 = c1 == std::string::npos ? c1 : id.find(':', c1 + 1);
    if (c2 == std::string::npos) continue;
    unsigned ma = 0, mi = 0;
    unsigned long ino = 0;
    const char* s = id.data();
    if (std::from_chars(s, s + c1, ma, 16).ptr != s + c1 ||
        std::from_chars(s + c1 + 1, s + c2, mi, 16).ptr != s + c2 ||
        std::from_chars(s + c2 + 1, s + id.size(), ino).ptr != s + id.size()) {
      continue;
    }
    if (ma != dev_major || mi != dev_minor || ino != inode) continue;
    pid_t pid = 0;
    const std::string& p = words[4];
    if (std::from_chars(p.data(), p.data() + p.size(), pid).ptr == p.data() + p.size() && pid > 0)
      return pid;
  }
  return 0;
}

DirectoryLock::~DirectoryLock() {
  if (fd_ >= 0) ::close(fd_);
}

Status DirectoryLock::acquire(const std::filesystem::path& dir, const LockWaitNote& note) {
  fd_ = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd_ < 0)
    return Status::fail(kExitIo, dir.string() + ": cannot open: " + std::strerror(errno));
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
    const long long waited_ms =
        (now.tv_sec - start.tv_sec) * 1000LL + (now.tv_nsec - start.tv_nsec) / 1'000'000;
    if (waited_ms >= 2000) break;
    const timespec pause{0, 20'000'000};
    ::nanosleep(&pause, nullptr);
  }
  if (note) {
    struct stat st {};
    pid_t holder = 0;
    if (::fstat(fd_, &st) == 0) {
      holder = lock_holder(read_small_file("/proc/locks"), major(st.st_dev), minor(st.st_dev),
                           static_cast<unsigned long>(st.st_ino));
    }
    std::string text = "waiting for the lock on " + dir.string();
    if (holder > 0) text += " held by process " + std::to_string(holder);
    note(text);
  }
  while (::flock(fd_, LOCK_EX) != 0) {
    if (errno == EINTR) continue;
    return failed();
  }
  return Status::ok();
}

}  // namespace surfgen
