#pragma once
// The failure value that every phase hands up to the driver.

#include <new>
#include <string>
#include <string_view>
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

// step(), with memory refused anywhere in it (std::bad_alloc) handed up as allocation_refused().
template <class Step>
Status refused_memory_as_status(Step&& step) {
  try {
    return step();
  } catch (const std::bad_alloc&) {
    return allocation_refused();
  }
}

// text with every byte that is not printable ASCII, but the line feed, shown as \xNN (bytes
// of UTF-8 names too), so that a report cannot drive the terminal.
inline std::string escape_report(std::string_view text) {
  static const char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    auto u = static_cast<unsigned char>(c);
    if ((u < 0x20 && c != '\n') || u >= 0x7f) {
      out += "\\x";
      out.push_back(kHex[u >> 4]);
      out.push_back(kHex[u & 15]);
    } else {
      out.push_back(c);
    }
  }
  return out;
}

// A name (a file, a folder, a frame) as a program prints it on stdout: escaped as a report is,
// the line feed too, so that it stays within its line.
inline std::string escape_name(std::string_view name) {
  std::string out;
  out.reserve(name.size());
  for (char c : name)
    out += c == '\n' ? std::string("\\x0a") : escape_report(std::string_view(&c, 1));
  return out;
}

// A program's line on stderr: its name once, then text escaped as above.
inline std::string program_line(std::string_view program, std::string_view text) {
  std::string line(program);
  line += ": ";
  line += escape_report(text);
  return line;
}

}  // namespace surfgen
