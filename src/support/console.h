#pragma once
// Buffered console writer: all standard-output text of a run goes through one of these.

#include <cerrno>
#include <ostream>
#include <string>
#include <string_view>

namespace surfgen {

class Console {
 public:
  // Writes to out; tests pass a std::ostringstream.
  explicit Console(std::ostream& out) : out_(out) {}
  Console(const Console&) = delete;
  Console& operator=(const Console&) = delete;
  ~Console() { flush(); }

  // Appends text and a line feed.
  void line(std::string_view text) {
    buffer_.append(text);
    buffer_.push_back('\n');
    if (buffer_.size() >= kFlushAt) flush();
  }

  // Appends whole lines written elsewhere (each ending in a line feed), as they stand.
  void lines(std::string_view text) {
    buffer_.append(text);
    if (buffer_.size() >= kFlushAt) flush();
  }

  // Hands everything buffered to the stream and flushes the stream; false once the stream has
  // failed (then failed() and error() tell so).
  bool flush() {
    errno = 0;
    if (!buffer_.empty()) out_.write(buffer_.data(), static_cast<std::streamsize>(buffer_.size()));
    buffer_.clear();
    out_.flush();
    if (!out_ && !failed_) {
      failed_ = true;
      error_ = errno;
    }
    return !failed_;
  }

  bool failed() const { return failed_; }
  // errno of the first failed write, 0 when the stream gave none.
  int error() const { return error_; }

 private:
  static constexpr std::size_t kFlushAt = 1 << 16;
  std::ostream& out_;
  std::string buffer_;
  bool failed_ = false;
  int error_ = 0;
};

}  // namespace surfgen
