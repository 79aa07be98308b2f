#pragma once
// Worker threads for the heavy phases: how many, and blocks handed out in order. The threads
// are started once, when a phase first asks for them, and serve every later phase.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

namespace surfgen {

inline constexpr int kMaxThreads = 256;

// The thread count a run uses and, when the setting was refused, a note for the error stream.
struct ThreadSetting {
  int threads = 1;
  std::string note;
};

// From the value of SURFGEN_THREADS (nullptr when unset): a count 1..kMaxThreads holds (larger
// counts are capped); an unset, empty or unreadable value gives available_cores(), with a note
// for an unreadable one.
ThreadSetting thread_setting(const char* value);

// The cores this process may run on (sched_getaffinity), at least 1.
int available_cores();

// Runs work(b) for blocks b = 0 .. blocks - 1 on up to threads threads and consume(b) on the
// calling thread in block order, each right after work(b) has finished; at most window blocks
// are finished or in work ahead of the one consumed. consume returns false to stop: no later
// block is consumed, and no block beyond window ahead of it is started. With one thread, work
// and consume alternate on the calling thread; with more, while the block it waits for is in
// work the calling thread works the next one no worker has taken. An exception thrown by work or
// consume stops the run and is thrown again on the calling thread once every thread has ended.
// Threads the system does not give are done without (down to the calling thread alone); the outcome
// is the same. Worker threads leave SIGINT, SIGTERM and SIGHUP to the calling thread.
void run_blocks_in_order(int threads, std::int64_t blocks, std::int64_t window,
                         const std::function<void(std::int64_t)>& work,
                         const std::function<bool(std::int64_t)>& consume);

// Runs work(t) for t = 0 .. threads - 1, each once, on the calling thread or a worker thread;
// the calling thread takes shares too, one after the other, until none is left, so that the
// run ends however many workers are free. The first exception thrown is thrown again on the
// calling thread once all have ended.
void run_on_threads(int threads, const std::function<void(int)>& work);

// Work begun on a worker thread, to be joined later: join runs it on the joining thread when no
// worker has taken it yet, and throws again what it threw. Destroyed unjoined, it waits for
// the work where a worker has begun it and drops it where none has.
class BackgroundWork {
 public:
  explicit BackgroundWork(std::function<void()> work);
  ~BackgroundWork();
  BackgroundWork(const BackgroundWork&) = delete;
  BackgroundWork& operator=(const BackgroundWork&) = delete;
  void join();

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace surfgen
