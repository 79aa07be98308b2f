#include "support/parallel.h"

#include <pthread.h>
#include <sched.h>
#include <signal.h>

#include <algorithm>
#include <charconv>
#include <condition_variable>
#include <exception>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

#include "support/timeline.h"

namespace surfgen {

int available_cores() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) != 0) {
    unsigned n = std::thread::hardware_concurrency();
    return n == 0 ? 1 : static_cast<int>(std::min<unsigned>(n, kMaxThreads));
  }
  return std::clamp(CPU_COUNT(&set), 1, kMaxThreads);
}

ThreadSetting thread_setting(const char* value) {
  ThreadSetting s;
  if (value == nullptr || *value == '\0') {
    s.threads = available_cores();
    return s;
  }
  const char* end = value;
  while (*end != '\0') ++end;
  long n = 0;
  auto r = std::from_chars(value, end, n);
  if (r.ec == std::errc::result_out_of_range && r.ptr == end && *value != '-') {
    s.threads = kMaxThreads;
    return s;
  }
  if (r.ec != std::errc() || r.ptr != end || n < 1) {
    s.threads = available_cores();
    s.note = "SURFGEN_THREADS='" + std::string(value) + "' is not a positive count; using " +
             std::to_string(s.threads) + " threads";
    return s;
  }
  s.threads = static_cast<int>(std::min<long>(n, kMaxThreads));
  return s;
}

namespace {

// Starts fn on a new thread of pool (room reserved), false when the system gives no thread. The
// new thread leaves SIGINT, SIGTERM and SIGHUP to the threads that run the phases, so that the
// interrupt handler never runs beside a step that holds them back.
template <class F>
bool start_worker(std::vector<std::jthread>& pool, F&& fn) {
  sigset_t set, before;
  sigemptyset(&set);
  for (int sig : {SIGINT, SIGTERM, SIGHUP}) sigaddset(&set, sig);
  ::pthread_sigmask(SIG_BLOCK, &set, &before);
  bool started = true;
  try {
    pool.emplace_back(std::forward<F>(fn));
  } catch (const std::system_error&) {
    started = false;
  }
  ::pthread_sigmask(SIG_SETMASK, &before, nullptr);
  return started;
}

}  // namespace

void run_on_threads(int threads, const std::function<void(int)>& work) {
  std::mutex m;
  std::exception_ptr failure;
  auto guarded = [&](int t) {
    try {
      TimedWork timed;
      work(t);
    } catch (...) {
      std::lock_guard lock(m);
      if (!failure) failure = std::current_exception();
    }
  };
  {
    std::vector<std::jthread> pool;
    pool.reserve(static_cast<std::size_t>(std::max(threads - 1, 0)));
    int started = 1;
    while (started < threads && start_worker(pool, [&guarded, t = started] { guarded(t); })) {
      ++started;
    }
    guarded(0);
    // The shares of threads the system did not give run here, after this thread's own.
    for (int t = started; t < threads; ++t) guarded(t);
  }
  if (failure) std::rethrow_exception(failure);
}

void run_blocks_in_order(int threads, std::int64_t blocks, std::int64_t window,
                         const std::function<void(std::int64_t)>& work,
                         const std::function<bool(std::int64_t)>& consume) {
  auto on_this_thread = [&] {
    for (std::int64_t b = 0; b < blocks; ++b) {
      {
        TimedWork timed;
        work(b);
      }
      TimedWork timed;
      if (!consume(b)) return;
    }
  };
  if (threads <= 1 || blocks <= 1) return on_this_thread();
  window = std::max<std::int64_t>(window, 1);
  std::mutex m;
  std::condition_variable changed;
  std::int64_t next = 0;      // the next block to hand out
  std::int64_t consumed = 0;  // blocks consumed so far
  bool stop = false;
  std::exception_ptr failure;  // the first exception of a worker, rethrown on this thread
  std::vector<char> done(static_cast<std::size_t>(window), 0);  // by block % window

  auto worker = [&] {
    for (;;) {
      std::int64_t b;
      {
        std::unique_lock lock(m);
        changed.wait(lock, [&] { return stop || next >= blocks || next < consumed + window; });
        if (stop || next >= blocks) return;
        b = next++;
      }
      try {
        TimedWork timed;
        work(b);
      } catch (...) {
        std::lock_guard lock(m);
        if (!failure) failure = std::current_exception();
        stop = true;
      }
      {
        std::lock_guard lock(m);
        done[static_cast<std::size_t>(b % window)] = 1;
      }
      changed.notify_all();
    }
  };
  {
    std::vector<std::jthread> pool;
    const int workers = static_cast<int>(std::min<std::int64_t>(threads, blocks));
    pool.reserve(static_cast<std::size_t>(workers));
    // The work goes on with the threads the system gives, or on this one alone.
    while (static_cast<int>(pool.size()) < workers && start_worker(pool, worker)) {
    }
    if (pool.empty()) {
      on_this_thread();
      return;
    }
    for (std::int64_t b = 0; b < blocks; ++b) {
      {
        std::unique_lock lock(m);
        changed.wait(lock,
                     [&] { return done[static_cast<std::size_t>(b % window)] != 0 || failure; });
        if (failure) break;
        done[static_cast<std::size_t>(b % window)] = 0;
      }
      bool go_on = false;
      try {
        TimedWork timed;
        go_on = consume(b);
      } catch (...) {
        std::lock_guard lock(m);
        if (!failure) failure = std::current_exception();
      }
      {
        std::lock_guard lock(m);
        consumed = b + 1;
        if (!go_on) stop = true;
      }
      changed.notify_all();
      if (!go_on) break;
    }
    {
      std::lock_guard lock(m);
      stop = true;
    }
    changed.notify_all();
  }
  if (failure) std::rethrow_exception(failure);
}

}  // namespace surfgen
