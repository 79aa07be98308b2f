#include "support/parallel.h"

#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <condition_variable>
#include <deque>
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

// Work handed to the pool: parts 0 .. count - 1 of fn, each claimed once, by a worker or by the
// thread that waits for the job. Everything but fn is guarded by the pool's mutex.
struct Job {
  const std::function<void(std::int64_t)>* fn = nullptr;
  std::int64_t count = 0;
  std::int64_t next = 0;     // the next part to claim
  std::int64_t running = 0;  // parts claimed by workers and not yet ended
  std::exception_ptr failure;
  std::condition_variable ended;  // running fell to 0
};

// The threads of the process's heavy phases, started when a phase first asks for them and
// kept, idle, until the process ends: a run starts each once, however many phases it has. A
// job waits in the queue until its parts are claimed; the thread that waits for it claims what
// no worker has, so that a job ends even when every worker is busy or none could be started.
class WorkerPool {
 public:
  explicit WorkerPool(pid_t owner) : owner_(owner) {}
  pid_t owner() const { return owner_; }

  // Queues job with at least helpers workers in the pool (as far as the system gives them).
  void start(Job& job, int helpers) {
    std::lock_guard lock(m_);
    grow(helpers + background_);
    if (job.count <= 0) return;
    queue_.push_back(&job);
    if (idle_ == 0) return;
    if (job.count >= idle_) {
      work_.notify_all();
    } else {
      for (std::int64_t k = 0; k < job.count; ++k) work_.notify_one();
    }
  }

  // Runs the parts no worker has claimed on this thread, then waits for the others.
  void help_and_wait(Job& job) {
    std::unique_lock lock(m_);
    while (job.next < job.count) {
      const std::int64_t part = claim(job);
      lock.unlock();
      run_part(job, part);
      lock.lock();
    }
    job.ended.wait(lock, [&] { return job.running == 0; });
  }

  // Withdraws the parts no worker has claimed and waits for the others.
  void cancel_and_wait(Job& job) {
    std::unique_lock lock(m_);
    if (job.next < job.count) {
      job.count = job.next;
      withdraw(job);
    }
    job.ended.wait(lock, [&] { return job.running == 0; });
  }

  // Jobs of background work hold a worker each: the phases beside them still get theirs.
  void background(int change) {
    std::lock_guard lock(m_);
    background_ += change;
  }

 private:
  // m_ held.
  std::int64_t claim(Job& job) {
    const std::int64_t part = job.next++;
    if (job.next == job.count) withdraw(job);
    return part;
  }

  void withdraw(Job& job) {
    auto it = std::find(queue_.begin(), queue_.end(), &job);
    if (it != queue_.end()) queue_.erase(it);
  }

  void run_part(Job& job, std::int64_t part) {
    try {
      (*job.fn)(part);
    } catch (...) {
      std::lock_guard lock(m_);
      if (!job.failure) job.failure = std::current_exception();
    }
  }

  void serve() {
    std::unique_lock lock(m_);
    for (;;) {
      ++idle_;
      work_.wait(lock, [&] { return !queue_.empty(); });
      --idle_;
      Job& job = *queue_.front();
      const std::int64_t part = claim(job);
      ++job.running;
      lock.unlock();
      run_part(job, part);
      lock.lock();
      // Notified under the mutex: the waiter cannot return, and its job end, before this.
      if (--job.running == 0 && job.next >= job.count) job.ended.notify_all();
    }
  }

  // Starts workers up to want (m_ held). A new worker leaves SIGINT, SIGTERM and SIGHUP to the
  // threads that run the phases, so that the interrupt handler never runs beside a step that
  // holds them back. The system may give fewer; the jobs are done without them.
  void grow(int want) {
    want = std::min(want, kMaxThreads - 1);
    if (workers_ >= want) return;
    sigset_t set, before;
    sigemptyset(&set);
    for (int sig : {SIGINT, SIGTERM, SIGHUP}) sigaddset(&set, sig);
    ::pthread_sigmask(SIG_BLOCK, &set, &before);
    try {
      while (workers_ < want) {
        std::thread([this] { serve(); }).detach();
        ++workers_;
      }
    } catch (const std::system_error&) {
      // no more threads to be had for now
    }
    ::pthread_sigmask(SIG_SETMASK, &before, nullptr);
  }

  const pid_t owner_;
  std::mutex m_;
  std::condition_variable work_;
  std::deque<Job*> queue_;
  int workers_ = 0;
  int idle_ = 0;
  int background_ = 0;
};

// The pool of this process. A child made by fork has none of its parent's workers, so it
// starts a pool of its own (the parent's is left as it was).
std::atomic<WorkerPool*> g_pool{nullptr};

WorkerPool& pool() {
  const pid_t me = ::getpid();
  WorkerPool* p = g_pool.load(std::memory_order_acquire);
  while (p == nullptr || p->owner() != me) {
    auto* fresh = new WorkerPool(me);
    if (g_pool.compare_exchange_strong(p, fresh, std::memory_order_acq_rel)) return *fresh;
    delete fresh;
  }
  return *p;
}

}  // namespace

void run_on_threads(int threads, const std::function<void(int)>& work) {
  const std::function<void(std::int64_t)> part = [&](std::int64_t t) {
    TimedWork timed;
    work(static_cast<int>(t));
  };
  if (threads <= 1) {
    if (threads == 1) part(0);
    return;
  }
  WorkerPool& p = pool();
  Job job;
  job.fn = &part;
  job.count = threads;
  p.start(job, threads - 1);
  p.help_and_wait(job);
  if (job.failure) std::rethrow_exception(job.failure);
}

struct BackgroundWork::State {
  std::function<void(std::int64_t)> fn;
  Job job;
  bool joined = false;
};

BackgroundWork::BackgroundWork(std::function<void()> work) : state_(std::make_unique<State>()) {
  state_->fn = [w = std::move(work)](std::int64_t) {
    TimedWork timed;
    w();
  };
  state_->job.fn = &state_->fn;
  state_->job.count = 1;
  WorkerPool& p = pool();
  p.background(1);
  p.start(state_->job, 0);
}

// Not joined: the work is no longer wanted (the run ended early), so it is not started here.
BackgroundWork::~BackgroundWork() {
  if (state_ && !state_->joined) {
    WorkerPool& p = pool();
    p.cancel_and_wait(state_->job);
    p.background(-1);
  }
}

void BackgroundWork::join() {
  if (state_->joined) return;
  WorkerPool& p = pool();
  p.help_and_wait(state_->job);
  p.background(-1);
  state_->joined = true;
  if (state_->job.failure) std::rethrow_exception(state_->job.failure);
}

void run_blocks_in_order(int threads, std::int64_t blocks, std::int64_t window,
                         const std::function<void(std::int64_t)>& work,
                         const std::function<bool(std::int64_t)>& consume) {
  if (threads <= 1 || blocks <= 1) {
    for (std::int64_t b = 0; b < blocks; ++b) {
      {
        TimedWork timed;
        work(b);
      }
      TimedWork timed;
      if (!consume(b)) return;
    }
    return;
  }
  window = std::max<std::int64_t>(window, 1);
  std::mutex m;
  std::condition_variable ready;  // the block the caller waits for is done, or a failure
  std::condition_variable room;   // the window moved on, or the run stops
  std::int64_t next = 0;          // the next block to hand out
  std::int64_t consumed = 0;      // blocks consumed so far
  bool stop = false;
  std::exception_ptr failure;  // the first exception, rethrown on this thread
  std::vector<char> done(static_cast<std::size_t>(window), 0);  // by block % window

  auto finished = [&](std::int64_t b, std::exception_ptr e) {
    bool wake;
    {
      std::lock_guard lock(m);
      if (e && !failure) failure = e;
      if (e) stop = true;
      done[static_cast<std::size_t>(b % window)] = 1;
      wake = b == consumed || e;
    }
    if (wake) ready.notify_one();
    if (e) room.notify_all();
  };
  auto work_on = [&](std::int64_t b) {
    std::exception_ptr e;
    try {
      work(b);
    } catch (...) {
      e = std::current_exception();
    }
    finished(b, e);
  };
  const std::function<void(std::int64_t)> helper = [&](std::int64_t) {
    for (;;) {
      std::int64_t b;
      {
        std::unique_lock lock(m);
        room.wait(lock, [&] { return stop || next >= blocks || next < consumed + window; });
        if (stop || next >= blocks) return;
        b = next++;
      }
      TimedWork timed;
      work_on(b);
    }
  };

  WorkerPool& p = pool();
  Job job;
  job.fn = &helper;
  job.count = std::min<std::int64_t>(threads - 1, blocks);
  p.start(job, threads - 1);
  for (std::int64_t b = 0; b < blocks; ++b) {
    {
      // While its block is not done, this thread works the next one no worker has taken: no
      // wait beside work that could be done.
      std::unique_lock lock(m);
      while (!failure && done[static_cast<std::size_t>(b % window)] == 0) {
        if (next < blocks && next < consumed + window) {
          const std::int64_t mine = next++;
          lock.unlock();
          {
            TimedWork timed;
            work_on(mine);
          }
          lock.lock();
          continue;
        }
        ready.wait(lock);
      }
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
    if (!go_on) break;
    room.notify_one();
  }
  {
    std::lock_guard lock(m);
    stop = true;
  }
  room.notify_all();
  p.cancel_and_wait(job);
  if (!failure && job.failure) failure = job.failure;
  if (failure) std::rethrow_exception(failure);
}

}  // namespace surfgen
