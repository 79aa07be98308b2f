/*
 * Splits a run into consecutive phases, each with its wall time, summed work and I/O time, and
 * peak of threads at work. TimedWork scopes on any thread add to the installed timeline's atomic
 * counters; mark closes the open phase and resets them for the next.
 */
#include "support/timeline.h"

namespace surfgen {
namespace {

std::atomic<Timeline*> g_timeline{nullptr};

double seconds(std::chrono::steady_clock::duration d) {
  return std::chrono::duration<double>(d).count();
}

}  // namespace

Timeline::Timeline() : start_(Clock::now()), phase_start_(start_) {}

void Timeline::mark(const char* name) {
  finish();
  phase_start_ = Clock::now();
  busy_ns_ = 0;
  io_ns_ = 0;
  // Scopes still open across the mark count from the start: with 3 open, the new peak begins at 3.
  peak_ = working_.load();
  PhaseTime p;
  p.name = name;
  p.start_s = seconds(phase_start_ - start_);
  phases_.push_back(std::move(p));
  open_ = true;
}

void Timeline::finish() {
  // Guards back() on an empty list at the first mark, and makes a repeated finish harmless.
  if (!open_) return;
  PhaseTime& p = phases_.back();
  p.wall_s = seconds(Clock::now() - phase_start_);
  p.busy_s = static_cast<double>(busy_ns_.load()) * 1e-9;
  p.io_s = static_cast<double>(io_ns_.load()) * 1e-9;
  p.peak_threads = peak_.load();
  open_ = false;
}

void Timeline::work_begins() {
  const int now = working_.fetch_add(1) + 1;
  int peak = peak_.load(std::memory_order_relaxed);
  // A failed exchange reloads peak, so the loop ends once another thread has stored as much.
  while (now > peak && !peak_.compare_exchange_weak(peak, now)) {
  }
}

void Timeline::work_ends(std::int64_t nanoseconds, bool io) {
  // I/O scopes never raised working_, so they must not lower it.
  if (io) {
    io_ns_.fetch_add(nanoseconds, std::memory_order_relaxed);
    return;
  }
  working_.fetch_sub(1);
  busy_ns_.fetch_add(nanoseconds, std::memory_order_relaxed);
}

Timeline* installed_timeline() { return g_timeline.load(std::memory_order_relaxed); }

void install_timeline(Timeline* timeline) { g_timeline.store(timeline); }

void timeline_mark(const char* name) {
  if (Timeline* t = installed_timeline()) t->mark(name);
}

TimedWork::TimedWork(bool io) : timeline_(installed_timeline()), io_(io) {
  if (timeline_ == nullptr) return;
  if (!io_) timeline_->work_begins();
  start_ = std::chrono::steady_clock::now();
}

TimedWork::~TimedWork() {
  if (timeline_ == nullptr) return;
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                      std::chrono::steady_clock::now() - start_)
                      .count();
  timeline_->work_ends(ns, io_);
}

}  // namespace surfgen
