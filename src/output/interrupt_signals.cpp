#include "output/interrupt_signals.h"

#include <pthread.h>
#include <signal.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

namespace surfgen {
namespace {

constexpr int kSignals[] = {SIGINT, SIGTERM, SIGHUP};

// Shared by the signal thread and the run; never destroyed, so that a signal during the
// process's exit still finds it.
struct Registry {
  std::recursive_mutex mutex;
  std::vector<std::pair<std::filesystem::path, Tracked>> tracked;
  bool committing = false;
  bool taken = false;
  sigset_t waited{};
  std::atomic<int> arrived{0};  // a signal taken, set before its thread waits for the lock
  int deferred = 0;             // the first signal that came during a commit
};

Registry& registry() {
  static Registry* r = new Registry;
  return *r;
}

sigset_t interrupt_set() {
  sigset_t set;
  sigemptyset(&set);
  for (int sig : kSignals) sigaddset(&set, sig);
  return set;
}

// Ends the process as sig would have: its default action, taken on this thread alone.
[[noreturn]] void end_by_signal(int sig) {
  struct sigaction action {};
  action.sa_handler = SIG_DFL;
  sigemptyset(&action.sa_mask);
  ::sigaction(sig, &action, nullptr);
  sigset_t one;
  sigemptyset(&one);
  sigaddset(&one, sig);
  ::pthread_sigmask(SIG_UNBLOCK, &one, nullptr);
  ::raise(sig);
  ::_exit(128 + sig);  // not reached: the default action of the three ends the process
}

// Removes what is tracked and ends the process by sig; the caller holds the lock, so nothing
// more is made meanwhile.
[[noreturn]] void clean_up_and_end(Registry& r, int sig) {
  for (const auto& [path, kind] : r.tracked) {
    std::error_code ec;
    if (kind == Tracked::folder) {
      std::filesystem::remove_all(path, ec);
    } else {
      ::unlink(path.c_str());
    }
  }
  end_by_signal(sig);
}

void wait_for_signals(sigset_t waited) {
  for (;;) {
    int sig = 0;
    if (::sigwait(&waited, &sig) != 0) continue;
    Registry& r = registry();
    r.arrived = sig;
    std::unique_lock lock(r.mutex);
    if (r.committing) {
      // The commit decides the outcome: the signal is dropped, unless end_commit lets it through.
      if (r.deferred == 0) r.deferred = sig;
      r.arrived = 0;
      continue;
    }
    clean_up_and_end(r, sig);
  }
}

}  // namespace

void take_interrupt_signals() {
  Registry& r = registry();
  if (r.taken) return;
  sigset_t waited;
  sigemptyset(&waited);
  for (int sig : kSignals) {
    struct sigaction now {};
    if (::sigaction(sig, nullptr, &now) == 0 && now.sa_handler != SIG_IGN) sigaddset(&waited, sig);
  }
  const sigset_t all = interrupt_set();
  ::pthread_sigmask(SIG_BLOCK, &all, nullptr);
  r.waited = waited;
  try {
    std::thread(wait_for_signals, waited).detach();
    r.taken = true;
  } catch (const std::system_error&) {
    ::pthread_sigmask(SIG_UNBLOCK, &all, nullptr);
  }
}

bool interrupt_signals_taken() { return registry().taken; }

SignalsWait::SignalsWait() : lock_(registry().mutex) {}

void track(const std::filesystem::path& path, Tracked kind) {
  Registry& r = registry();
  std::lock_guard lock(r.mutex);
  r.tracked.emplace_back(path, kind);
}

void untrack(const std::filesystem::path& path) {
  Registry& r = registry();
  std::lock_guard lock(r.mutex);
  std::erase_if(r.tracked, [&path](const auto& e) { return e.first == path; });
}

void begin_commit() {
  Registry& r = registry();
  {
    std::lock_guard lock(r.mutex);
    // A signal that came before (taken by its thread, or still pending) ends the process: the
    // commit does not begin.
    bool came = r.arrived != 0;
    sigset_t pending;
    if (!came && r.taken && ::sigpending(&pending) == 0) {
      for (int sig : kSignals)
        came = came || (sigismember(&r.waited, sig) && sigismember(&pending, sig));
    }
    if (!came) {
      r.committing = true;
      return;
    }
  }
  for (;;) {
    const timespec pause{1, 0};
    ::nanosleep(&pause, nullptr);
  }
}

void end_commit() {
  Registry& r = registry();
  std::lock_guard lock(r.mutex);
  r.committing = false;
  if (r.deferred != 0) clean_up_and_end(r, r.deferred);
}

bool commit_begun() {
  Registry& r = registry();
  std::lock_guard lock(r.mutex);
  return r.committing;
}

void forget_interrupts_in_child() {
  Registry& r = registry();
  r.tracked.clear();
  r.committing = false;
  r.taken = false;
  r.arrived = 0;
  r.deferred = 0;
}

}  // namespace surfgen
