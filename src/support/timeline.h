#pragma once
// Where a run's time goes, phase by phase: wall time, and the time threads spent working in it.
// Nothing is measured unless a Timeline is installed (the timeline benchmark does so); a run
// then costs two clock reads for each piece of work handed to a thread.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

namespace surfgen {

struct PhaseTime {
  std::string name;
  double start_s = 0.0;  // from the timeline's start
  double wall_s = 0.0;
  double busy_s = 0.0;   // summed over threads: work handed out, and the caller's own steps
  double io_s = 0.0;     // of which in system calls that write files
  int peak_threads = 0;  // the most threads working at once
};

class Timeline {
 public:
  Timeline();
  // Ends the phase under way, if any, and begins one of this name.
  void mark(const char* name);
  // Ends the phase under way.
  void finish();
  const std::vector<PhaseTime>& phases() const { return phases_; }

  // Work in the phase under way; the thread counts itself working meanwhile. With io, a file
  // write within such work: its time counts as io only, and begins with no call.
  void work_begins();
  void work_ends(std::int64_t nanoseconds, bool io);

 private:
  using Clock = std::chrono::steady_clock;
  Clock::time_point start_;
  Clock::time_point phase_start_;
  bool open_ = false;
  std::atomic<std::int64_t> busy_ns_{0};
  std::atomic<std::int64_t> io_ns_{0};
  std::atomic<int> working_{0};
  std::atomic<int> peak_{0};
  std::vector<PhaseTime> phases_;
};

// The timeline of this process, nullptr when none is installed. Installed before a run and
// removed after it, on the thread that runs it.
Timeline* installed_timeline();
void install_timeline(Timeline* timeline);

// A phase begins (nothing without a timeline).
void timeline_mark(const char* name);

// Counts the work of its scope on this thread (nothing without a timeline). With io, the scope
// is a file write within work already counted: its time counts as the phase's io only.
class TimedWork {
 public:
  explicit TimedWork(bool io = false);
  ~TimedWork();
  TimedWork(const TimedWork&) = delete;
  TimedWork& operator=(const TimedWork&) = delete;

 private:
  Timeline* timeline_;
  bool io_;
  std::chrono::steady_clock::time_point start_;
};

}  // namespace surfgen
