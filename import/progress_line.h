#pragma once
// A progress line on stderr, shown only once a step has taken more than a second.

#include <chrono>
#include <ostream>
#include <string>

namespace surfgen::import {

// The caller names the program (prefix, such as "surfgen-import: "): a line of its own on
// stderr says who prints it, as the program's other lines do.
class ProgressLine {
 public:
  using Clock = std::chrono::steady_clock;
  ProgressLine(std::ostream& err, std::string prefix, std::string what,
               Clock::duration quiet = std::chrono::seconds(1))
      : err_(err),
        prefix_(std::move(prefix)),
        what_(std::move(what)),
        quiet_(quiet),
        start_(Clock::now()) {}

  // Reports the fraction done; prints "<prefix><what> 40%" at each tenth passed once the
  // quiet time is over.
  void update(double done) {
    const int tenth = static_cast<int>(done * 10.0 + 1e-9);
    if (tenth <= shown_ || Clock::now() - start_ < quiet_) return;
    shown_ = tenth;
    err_ << prefix_ << what_ << ' ' << tenth * 10 << "%\n";
    err_.flush();
  }

 private:
  std::ostream& err_;
  std::string prefix_;
  std::string what_;
  Clock::duration quiet_;
  Clock::time_point start_;
  int shown_ = 0;
};

}  // namespace surfgen::import
