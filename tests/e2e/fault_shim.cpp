// Injected faults for the bad-input table, loaded into the surfgen binary with LD_PRELOAD.
// SURFGEN_FAULTS holds words separated by commas:
//   term_after_rename=N  SIGTERM to the process right after the Nth rename(2) returns
//   term_after_link[=N]  SIGTERM right after the first (Nth) link(2) returns (before the commit)
//   term_at_kept_unlink  SIGTERM right after the first unlink(2) of a ".kept" name
//   refuse_rename_from=N rename(2) fails with EACCES from the Nth call on
//   refuse_link          link(2) fails with EPERM, as on a file system without hard links
//   refuse_thread_from=N pthread_create fails with EAGAIN from the Nth call on
#include <dlfcn.h>
#include <pthread.h>
#include <signal.h>
#include <stdio.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>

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

template <class F>
F next(const char* name) {
  return reinterpret_cast<F>(::dlsym(RTLD_NEXT, name));
}

std::atomic<long> g_renames{0};
std::atomic<long> g_links{0};
std::atomic<long> g_threads{0};
std::atomic<bool> g_kept_unlinked{false};

bool ends_with(const char* s, const char* tail) {
  const std::size_t a = std::strlen(s), b = std::strlen(tail);
  return a >= b && std::strcmp(s + a - b, tail) == 0;
}

}  // namespace

extern "C" {

int rename(const char* from, const char* to) {
  static auto real = next<int (*)(const char*, const char*)>("rename");
  const long call = ++g_renames;
  const long refuse = fault("refuse_rename_from");
  if (refuse > 0 && call >= refuse) {
    errno = EACCES;
    return -1;
  }
  const int r = real(from, to);
  const int err = errno;
  if (fault("term_after_rename") == call) ::kill(::getpid(), SIGTERM);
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
  if (call == fault("term_after_link")) ::kill(::getpid(), SIGTERM);
  errno = err;
  return r;
}

int unlink(const char* path) {
  static auto real = next<int (*)(const char*)>("unlink");
  const int r = real(path);
  const int err = errno;
  if (ends_with(path, ".kept") && fault("term_at_kept_unlink") && !g_kept_unlinked.exchange(true))
    ::kill(::getpid(), SIGTERM);
  errno = err;
  return r;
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
