#pragma once
// A progress line on stderr, shown only once a step has taken more than a second.

#include <chrono>
#include <ostream>
#include <string>

namespace surfgen::import {

class ProgressLine {
 public:
  using Clock = std::chrono::steady_clock;
  ProgressLine(std::ostream& err, std::string what, Clock::duration quiet = std::chrono::seconds(1))
      : err_(err), what_(std::move(what)), quiet_(quiet), start_(Clock::now()) {}

  // Reports the fraction done; prints "surfgen-import: <what> 40%" at each tenth passed once
  // the quiet time is over.
  void update(double done) {
    const int tenth = static_cast<int>(done * 10.0 + 1e-9);
    if (tenth <= shown_ || Clock::now() - start_ < quiet_) return;
    shown_ = tenth;
    err_ << "surfgen-import: " << what_ << ' ' << tenth * 10 << "%\n";
    err_.flush();
  }

 private:
  std::ostream& err_;
  std::string what_;
  Clock::duration quiet_;
  Clock::time_point start_;
  int shown_ = 0;
};

}  // namespace surfgen::import
