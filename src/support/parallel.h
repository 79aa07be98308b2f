#pragma once
// Worker threads for the heavy phases: how many, and blocks handed out in order.

#include <cstdint>
#include <functional>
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
// and consume alternate on the calling thread. An exception thrown by work or consume stops the
// run and is thrown again on the calling thread once every thread has ended. Threads the system
// does not give are done without (down to the calling thread alone); the outcome is the same.
// Worker threads leave SIGINT, SIGTERM and SIGHUP to the calling thread.
void run_blocks_in_order(int threads, std::int64_t blocks, std::int64_t window,
                         const std::function<void(std::int64_t)>& work,
                         const std::function<bool(std::int64_t)>& consume);

// Runs work(t) for t = 0 .. threads - 1, each on its own thread (t = 0 on the calling one); the
// first exception thrown is thrown again on the calling thread once all have ended. When the
// system gives fewer threads, the work of the others runs on the calling thread after its own.
void run_on_threads(int threads, const std::function<void(int)>& work);

}  // namespace surfgen
