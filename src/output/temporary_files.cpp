#include "output/temporary_files.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <random>

namespace surfgen {
namespace {

constexpr int kAttempts = 100;
constexpr std::size_t kRandomChars = 6;

std::string random_name(const std::filesystem::path& target) {
  static const char kChars[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  std::random_device device;
  std::string name = "." + target.filename().string() + "." + std::to_string(::getpid()) + ".";
  for (std::size_t k = 0; k < kRandomChars; ++k) name.push_back(kChars[device() % 62]);
  return name + ".tmp";
}

bool is_alnum(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

// What the signal handler sees: fixed storage only, written before the flags that publish it.
constexpr int kSlots = 4;
char g_tracked[kSlots][PATH_MAX];
volatile sig_atomic_t g_tracked_used[kSlots];
char g_kept[PATH_MAX];
char g_target[PATH_MAX];
volatile sig_atomic_t g_restore = 0;  // 0 none, 1 rename kept over target, 2 remove target
constexpr int kSignals[] = {SIGINT, SIGTERM, SIGHUP};
struct sigaction g_previous[3];
bool g_installed[3];

void copy_path(char* to, const std::filesystem::path& p) {
  const std::string& s = p.native();
  std::size_t n = s.size() < PATH_MAX - 1 ? s.size() : PATH_MAX - 1;
  std::memcpy(to, s.data(), n);
  to[n] = '\0';
}

extern "C" void on_interrupt(int sig) {
  int saved = errno;
  if (g_restore == 1) ::rename(g_kept, g_target);
  if (g_restore == 2) ::unlink(g_target);
  for (int k = 0; k < kSlots; ++k) {
    if (g_tracked_used[k]) ::unlink(g_tracked[k]);
  }
  errno = saved;
  // The handler was reset to the default: the signal ends the process once this returns.
  ::raise(sig);
}

}  // namespace

Status create_temporary(const std::filesystem::path& target, TemporaryFile& temp) {
  struct stat old {};
  const bool has_old = ::stat(target.c_str(), &old) == 0 && S_ISREG(old.st_mode);
  for (int attempt = 0; attempt < kAttempts; ++attempt) {
    std::filesystem::path path = target.parent_path() / random_name(target);
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
    if (fd < 0 && errno == EEXIST) continue;
    if (fd < 0) {
      return Status::fail(kExitIo, target.string() + ": cannot open for writing: " + std::strerror(errno));
    }
    if (has_old && ::fchmod(fd, old.st_mode & 07777) != 0) {
      int err = errno;
      ::close(fd);
      ::unlink(path.c_str());
      return Status::fail(kExitIo, target.string() + ": cannot set its permissions: " + std::strerror(err));
    }
    temp.path = path;
    temp.fd = fd;
    return Status::ok();
  }
  return Status::fail(kExitIo, target.string() + ": cannot open for writing: no free temporary name");
}

bool link_temporary(const std::filesystem::path& target, std::filesystem::path& link) {
  for (int attempt = 0; attempt < kAttempts; ++attempt) {
    std::filesystem::path path = target.parent_path() / random_name(target);
    if (::link(target.c_str(), path.c_str()) == 0) {
      link = path;
      return true;
    }
    if (errno != EEXIST) return false;
  }
  errno = EEXIST;
  return false;
}

pid_t temporary_owner(const std::string& name, std::initializer_list<const char*> targets) {
  for (const char* target : targets) {
    const std::string prefix = std::string(".") + target + ".";
    if (name.compare(0, prefix.size(), prefix) != 0) continue;
    std::size_t p = prefix.size();
    std::size_t digits_end = p;
    while (digits_end < name.size() && name[digits_end] >= '0' && name[digits_end] <= '9') ++digits_end;
    if (digits_end == p || digits_end - p > 9) return 0;
    std::string rest = name.substr(digits_end);
    bool random_part = rest.size() == 1 + kRandomChars + 4 && rest[0] == '.' &&
                       rest.compare(1 + kRandomChars, 4, ".tmp") == 0;
    for (std::size_t k = 1; random_part && k <= kRandomChars; ++k) random_part = is_alnum(rest[k]);
    if (rest != ".tmp" && !random_part) return 0;
    return static_cast<pid_t>(std::stol(name.substr(p, digits_end - p)));
  }
  return 0;
}

void remove_stale_temporaries(const std::filesystem::path& dir,
                              std::initializer_list<const char*> targets) {
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return;
  while (const dirent* e = ::readdir(d)) {
    pid_t owner = temporary_owner(e->d_name, targets);
    if (owner <= 0 || owner == ::getpid()) continue;
    if (::kill(owner, 0) == 0 || errno != ESRCH) continue;  // alive, or not ours to ask
    ::unlinkat(::dirfd(d), e->d_name, 0);
  }
  ::closedir(d);
}

InterruptCleanup::InterruptCleanup() {
  for (int k = 0; k < kSlots; ++k) g_tracked_used[k] = 0;
  g_restore = 0;
  struct sigaction action {};
  action.sa_handler = on_interrupt;
  sigemptyset(&action.sa_mask);
  for (int sig : kSignals) sigaddset(&action.sa_mask, sig);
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
  g_restore = 0;
}

void InterruptCleanup::track(const std::filesystem::path& path) {
  for (int k = 0; k < kSlots; ++k) {
    if (g_tracked_used[k]) continue;
    copy_path(g_tracked[k], path);
    g_tracked_used[k] = 1;
    return;
  }
}

void InterruptCleanup::restore_on_signal(const std::filesystem::path& kept,
                                         const std::filesystem::path& target) {
  copy_path(g_kept, kept);
  copy_path(g_target, target);
  g_restore = kept.empty() ? 2 : 1;
}

void InterruptCleanup::clear_restore() { g_restore = 0; }

DirectoryLock::~DirectoryLock() {
  if (fd_ >= 0) ::close(fd_);
}

Status DirectoryLock::acquire(const std::filesystem::path& dir) {
  fd_ = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd_ < 0) return Status::fail(kExitIo, dir.string() + ": cannot open: " + std::strerror(errno));
  while (::flock(fd_, LOCK_EX) != 0) {
    if (errno == EINTR) continue;
    return Status::fail(kExitIo, dir.string() + ": cannot lock: " + std::strerror(errno));
  }
  return Status::ok();
}

}  // namespace surfgen
