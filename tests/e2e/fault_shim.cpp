// Injected faults for the bad-input tables, loaded into a program with LD_PRELOAD.
// SURFGEN_FAULTS holds words separated by commas:
//   term_after_rename=N  SIGTERM to the process right after the Nth rename(2) returns
//   kill_after_rename=N  SIGKILL right after the Nth rename(2) returns (N = 0: before the first)
//   term_after_link[=N]  SIGTERM right after the first (Nth) link(2) returns (before the commit)
//   term_at_kept_unlink  SIGTERM right after the first unlink(2) of a ".kept" name
//   term_at_open=N       SIGTERM right after the Nth open(2) that creates a ".tmp" name
//   term_at_stdout=TEXT  SIGTERM before the first write to stdout that holds TEXT
//   refuse_stdout=TEXT   that write and every later one to stdout fail with ENOSPC
//   refuse_rename_from=N rename(2) fails with EACCES from the Nth call on
//   refuse_rename=N      the Nth rename(2) alone fails with EACCES
//   refuse_link          link(2) fails with EPERM, as on a file system without hard links
//   refuse_thread_from=N pthread_create fails with EAGAIN from the Nth call on
//   log=PATH             each fsync(2) and rename(2) appended to PATH as a line
//                        ("fsync NAME", "rename FROM TO")
// After each signal it sends, the call waits 300 ms, so that the signal is taken meanwhile.
#include <dlfcn.h>
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <stdio.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

// The number after "word=" in SURFGEN_FAULTS, 1 for a bare "word", 0 when absent.
long fault(const char* word) {
  const char* faults = std::getenv("SURFGEN_FAULTS");
  if (faults == nullptr) return 0;
  const std::size_t n = std::strlen(word);
  for (const char* p = faults; *p != '\0';) {
    const char* end = std::strchr(p, ',');
    if (end == nullptr) end = p + std::strlen(p);
    if (static_cast<std::size_t>(end - p) >= n && std::strncmp(p, word, n) == 0) {
      if (p + n == end) return 1;
      if (p[n] == '=') return std::strtol(p + n + 1, nullptr, 10);
    }
    p = *end == ',' ? end + 1 : end;
  }
  return 0;
}

// The text after "word=" in SURFGEN_FAULTS (up to the next comma), or "".
std::string fault_text(const char* word) {
  const char* faults = std::getenv("SURFGEN_FAULTS");
  if (faults == nullptr) return {};
  const std::string all = faults, key = std::string(word) + "=";
  for (std::size_t p = 0; p < all.size();) {
    std::size_t end = all.find(',', p);
    if (end == std::string::npos) end = all.size();
    if (all.compare(p, key.size(), key) == 0)
      return all.substr(p + key.size(), end - p - key.size());
    p = end + 1;
  }
  return {};
}

// Sends sig to the process and gives it time to be taken.
void signal_self(int sig) {
  ::kill(::getpid(), sig);
  const timespec pause{0, 300'000'000};
  ::nanosleep(&pause, nullptr);
}

void log_line(const std::string& line) {
  const std::string path = fault_text("log");
  if (path.empty()) return;
  static auto real_open =
      reinterpret_cast<int (*)(const char*, int, ...)>(::dlsym(RTLD_NEXT, "open"));
  const int fd = real_open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) return;
  const std::string text = line + "\n";
  (void)!::write(fd, text.data(), text.size());
  ::close(fd);
}

std::string name_of_fd(int fd) {
  char buf[4096];
  const std::string link = "/proc/self/fd/" + std::to_string(fd);
  const long n = ::readlink(link.c_str(), buf, sizeof buf);
  return n > 0 ? std::string(buf, static_cast<std::size_t>(n)) : std::string("?");
}

template <class F>
F next(const char* name) {
  return reinterpret_cast<F>(::dlsym(RTLD_NEXT, name));
}

std::atomic<long> g_renames{0};
std::atomic<long> g_links{0};
std::atomic<long> g_threads{0};
std::atomic<bool> g_kept_unlinked{false};
std::atomic<long> g_opens{0};
std::atomic<bool> g_stdout_signalled{false};
std::atomic<bool> g_stdout_refused{false};

bool ends_with(const char* s, const char* tail) {
  const std::size_t a = std::strlen(s), b = std::strlen(tail);
  return a >= b && std::strcmp(s + a - b, tail) == 0;
}

}  // namespace

extern "C" {

int rename(const char* from, const char* to) {
  static auto real = next<int (*)(const char*, const char*)>("rename");
  const long call = ++g_renames;
  if (call == 1 && fault_text("kill_after_rename") == "0") ::kill(::getpid(), SIGKILL);
  log_line(std::string("rename ") + from + " " + to);
  const long refuse = fault("refuse_rename_from");
  if ((refuse > 0 && call >= refuse) || fault("refuse_rename") == call) {
    errno = EACCES;
    return -1;
  }
  const int r = real(from, to);
  const int err = errno;
  if (fault("term_after_rename") == call) signal_self(SIGTERM);
  if (fault("kill_after_rename") == call) ::kill(::getpid(), SIGKILL);
  errno = err;
  return r;
}

int link(const char* from, const char* to) {
  static auto real = next<int (*)(const char*, const char*)>("link");
  const long call = ++g_links;
  if (fault("refuse_link")) {
    errno = EPERM;
    return -1;
  }
  const int r = real(from, to);
  const int err = errno;
  if (call == fault("term_after_link")) signal_self(SIGTERM);
  errno = err;
  return r;
}

int unlink(const char* path) {
  static auto real = next<int (*)(const char*)>("unlink");
  const int r = real(path);
  const int err = errno;
  if (ends_with(path, ".kept") && fault("term_at_kept_unlink") && !g_kept_unlinked.exchange(true))
    signal_self(SIGTERM);
  errno = err;
  return r;
}

int open(const char* path, int flags, ...) {
  static auto real = next<int (*)(const char*, int, ...)>("open");
  mode_t mode = 0;
  if ((flags & O_CREAT) != 0) {
    va_list args;
    va_start(args, flags);
    mode = static_cast<mode_t>(va_arg(args, unsigned));
    va_end(args);
  }
  const int r = real(path, flags, mode);
  const int err = errno;
  if (r >= 0 && (flags & O_CREAT) != 0 && ends_with(path, ".tmp") &&
      ++g_opens == fault("term_at_open")) {
    signal_self(SIGTERM);
  }
  errno = err;
  return r;
}

int open64(const char* path, int flags, ...) {
  mode_t mode = 0;
  if ((flags & O_CREAT) != 0) {
    va_list args;
    va_start(args, flags);
    mode = static_cast<mode_t>(va_arg(args, unsigned));
    va_end(args);
  }
  return open(path, flags, mode);
}

int fsync(int fd) {
  static auto real = next<int (*)(int)>("fsync");
  log_line("fsync " + name_of_fd(fd));
  return real(fd);
}

size_t fwrite(const void* data, size_t size, size_t count, FILE* stream) {
  static auto real = next<size_t (*)(const void*, size_t, size_t, FILE*)>("fwrite");
  if (stream == stdout) {
    const std::string bytes(static_cast<const char*>(data), size * count);
    const std::string term = fault_text("term_at_stdout"), refuse = fault_text("refuse_stdout");
    if (!term.empty() && bytes.find(term) != std::string::npos &&
        !g_stdout_signalled.exchange(true)) {
      signal_self(SIGTERM);
    }
    if (g_stdout_refused || (!refuse.empty() && bytes.find(refuse) != std::string::npos)) {
      g_stdout_refused = true;
      errno = ENOSPC;
      return 0;
    }
  }
  return real(data, size, count, stream);
}

int pthread_create(pthread_t* thread, const pthread_attr_t* attr, void* (*start)(void*),
                   void* arg) {
  static auto real =
      next<int (*)(pthread_t*, const pthread_attr_t*, void* (*)(void*), void*)>("pthread_create");
  const long call = ++g_threads;
  const long refuse = fault("refuse_thread_from");
  if (refuse > 0 && call >= refuse) return EAGAIN;
  return real(thread, attr, start, arg);
}

}  // extern "C"
