#pragma once
// The failure value that every phase hands up to the driver.

#include <string>
#include <utility>

namespace surfgen {

// Exit statuses of a run.
inline constexpr int kExitOk = 0;
inline constexpr int kExitStopped =
    1;  // a stop with its console message, a rejected input, refused memory
inline constexpr int kExitIo =
    2;  // a file that cannot be opened, read or written; an unreadable number

// The report of refused memory, worded as the solver family's runtime words it.
inline constexpr const char* kOutOfMemoryReport =
    "Operating system error: Cannot allocate memory\nAllocation would exceed memory limit";

// Outcome of a phase: ok, or a failure with the exit status and the report for the error stream.
// The report is empty when the console already carries the whole message.
class [[nodiscard]] Status {
 public:
  static Status ok() { return Status(); }
  static Status fail(int exit_status, std::string report = {}) {
    Status s;
    s.failed_ = true;
    s.exit_status_ = exit_status;
    s.report_ = std::move(report);
    return s;
  }

  bool is_ok() const { return !failed_; }
  int exit_status() const { return exit_status_; }
  const std::string& report() const { return report_; }

 private:
  Status() = default;
  bool failed_ = false;
  int exit_status_ = kExitOk;
  std::string report_;
};

// The stop of a run whose memory was refused: the system's reason and the limit line.
inline Status allocation_refused() { return Status::fail(kExitStopped, kOutOfMemoryReport); }

}  // namespace surfgen
