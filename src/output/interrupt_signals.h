#pragma once
// SIGINT, SIGTERM and SIGHUP of the whole process, taken on one thread of their own. Every other
// thread runs with them blocked, so no handler ever runs in the middle of a step: before a
// commit a signal removes what is tracked and ends the process as the signal would; from the
// commit on it is dropped, so that the commit and the exit status are never cut apart.

#include <filesystem>
#include <mutex>

namespace surfgen {

// For main, before anything (GDAL among them) starts a thread: blocks the three signals in the
// calling thread, which every later thread inherits, and starts the thread that waits for them.
// A signal ignored at start (nohup) stays ignored. Where the system gives no thread, the signals
// keep their default action; a commit cut by one is then put back by the next run.
void take_interrupt_signals();

// Whether take_interrupt_signals has a thread waiting for the signals.
bool interrupt_signals_taken();

// While one lives, a signal waits: what is made and tracked inside is never seen half done. It
// may be nested, and track and untrack may be called inside it.
class SignalsWait {
 public:
  SignalsWait();
  ~SignalsWait() = default;
  SignalsWait(const SignalsWait&) = delete;
  SignalsWait& operator=(const SignalsWait&) = delete;

 private:
  std::unique_lock<std::recursive_mutex> lock_;
};

// What a signal removes before it ends the process: a file, or a folder with all it holds.
enum class Tracked { file, folder };
void track(const std::filesystem::path& path, Tracked kind = Tracked::file);
void untrack(const std::filesystem::path& path);

// From now on until the process ends, a signal is dropped (as if it came after the run) and
// nothing tracked is removed by one: the caller's commit decides the outcome.
void begin_commit();

// Between two runs of one process (surfgen DIR...): the commit since begin_commit is over, and a
// signal that came during it takes effect now, as it would have after the process ended:
// what is tracked goes and the process ends by the signal.
void end_commit();

// Whether begin_commit was called and end_commit not since.
bool commit_begun();

// For a forked child (the tests' own): the signals not yet taken, no commit begun, nothing
// tracked, whatever the parent did.
void forget_interrupts_in_child();

}  // namespace surfgen
