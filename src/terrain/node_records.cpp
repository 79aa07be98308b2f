#include "terrain/node_records.h"

#include <array>
#include <charconv>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <memory>
#include <new>

#include "support/number_reader.h"

namespace surfgen {
namespace {

// Characters that end a field.
constexpr std::array<bool, 256> make_delimiters() {
  std::array<bool, 256> t{};
  for (unsigned char c : {' ', '\t', ',', '\r', '\n', '/'}) t[c] = true;
  return t;
}
constexpr std::array<bool, 256> kDelimiter = make_delimiters();

bool is_delimiter(char c) { return kDelimiter[static_cast<unsigned char>(c)]; }

bool all_digits(const char* first, const char* last) {
  for (const char* p = first; p < last; ++p) {
    if (*p < '0' || *p > '9') return false;
  }
  return true;
}

bool is_digit_or_point(char c) { return (c >= '0' && c <= '9') || c == '.'; }

// The common plain decimal field, read straight from the buffer: the end of the number
// found by from_chars must be followed by a delimiter inside the buffer. read_real gives the
// same value for every field this accepts (it normalises the text and reads it the same way);
// everything else, a field that may run on into the next block, and every out-of-range value
// are left to the full path. Returns the end of the field, or nullptr.
const char* quick_real(const char* first, const char* end, float& value) {
  const char* p = first;
  if (*p == '-') ++p;
  if (p == end || !is_digit_or_point(*p)) return nullptr;
  auto r = std::from_chars(first, end, value, std::chars_format::general);
  if (r.ec != std::errc() || r.ptr == end || !is_delimiter(*r.ptr)) return nullptr;
  if (static_cast<std::size_t>(r.ptr - first) > kMaxTerrainField) return nullptr;
  return r.ptr;
}

std::string quoted(const char* first, const char* last) {
  constexpr std::ptrdiff_t kShown = 40;
  std::string s = "'";
  if (last - first > kShown) {
    s.append(first, first + kShown);
    s.append("...");
  } else {
    s.append(first, last);
  }
  s.push_back('\'');
  return s;
}

class BlockScanner {
 public:
  BlockScanner(std::FILE* file, std::size_t block_size) : file_(file) {
    reserve(block_size > 0 ? block_size : 1);
  }

  // False when the memory for the block was refused.
  bool ready() const { return buffer_ != nullptr; }
  bool out_of_memory() const { return out_of_memory_; }

  // Makes at least one character available at pos(); false at end of file or on an error.
  bool more() {
    if (p_ < end_) return true;
    if (done_) return false;
    std::size_t n = std::fread(buffer_.get(), 1, size_, file_);
    p_ = buffer_.get();
    end_ = p_ + n;
    if (n == 0) done_ = true;
    return n > 0;
  }

  // Makes the field at pos() contiguous, even when it runs across a block boundary, and
  // returns its end; nullptr when it is longer than kMaxTerrainField or memory was refused.
  const char* field_end() {
    char* q = p_;
    for (;;) {
      while (q < end_ && !is_delimiter(*q)) ++q;
      if (static_cast<std::size_t>(q - p_) > kMaxTerrainField) return nullptr;
      if (q < end_ || done_) return q;
      std::size_t have = static_cast<std::size_t>(end_ - p_);
      if (p_ != buffer_.get()) std::memmove(buffer_.get(), p_, have);
      if (have == size_ && !grow()) return nullptr;
      std::size_t n = std::fread(buffer_.get() + have, 1, size_ - have, file_);
      p_ = buffer_.get();
      q = p_ + have;
      end_ = q + n;
      if (n == 0) done_ = true;
    }
  }

  // Skips past the next line end; false when the file ends first.
  bool skip_line() {
    for (;;) {
      if (!more()) return false;
      auto* nl = static_cast<char*>(std::memchr(p_, '\n', static_cast<std::size_t>(end_ - p_)));
      if (nl != nullptr) {
        p_ = nl + 1;
        return true;
      }
      p_ = end_;
    }
  }

  char* pos() const { return p_; }
  const char* end() const { return end_; }
  void advance_to(const char* q) { p_ = const_cast<char*>(q); }
  void advance() { ++p_; }
  bool failed() const { return std::ferror(file_) != 0; }

 private:
  bool reserve(std::size_t size) {
    buffer_.reset(new (std::nothrow) char[size]);
    size_ = buffer_ ? size : 0;
    out_of_memory_ = !buffer_;
    return !out_of_memory_;
  }

  // Doubles a (small) block whose whole content is one unfinished field, keeping the content.
  bool grow() {
    std::unique_ptr<char[]> old = std::move(buffer_);
    std::size_t have = size_;
    if (!reserve(2 * have)) return false;
    std::memcpy(buffer_.get(), old.get(), have);
    return true;
  }

  std::FILE* file_;
  std::unique_ptr<char[]> buffer_;
  std::size_t size_ = 0;
  bool out_of_memory_ = false;
  char* p_ = nullptr;
  char* end_ = nullptr;
  bool done_ = false;
};

}  // namespace

bool read_node_records(std::FILE* file, std::size_t block_size, std::int64_t count, float* x,
                       float* y, float* z, RecordError& error) {
  BlockScanner in(file, block_size);
  if (!in.ready()) {
    error = RecordError{1, 1, "read buffer refused", true};
    return false;
  }
  std::int64_t line = 1;
  for (std::int64_t k = 0; k < count; ++k) {
    float* targets[3] = {&x[k], &y[k], &z[k]};
    int have = 0;
    bool comma = false;  // a comma since the last number (or the record's start)
    auto fail = [&](std::string reason) {
      error.line = line;
      error.record = k + 1;
      error.reason = std::move(reason);
      return false;
    };
    while (have < 3) {
      if (!in.more()) {
        if (in.failed()) return fail(std::string("cannot read: ") + std::strerror(errno));
        return fail("unexpected end of file");
      }
      char c = *in.pos();
      if (c == ' ' || c == '\t' || c == '\r') {
        in.advance();
        continue;
      }
      if (c == '\n') {
        ++line;
        in.advance();
        continue;
      }
      if (c == ',') {
        if (comma || have == 0) return fail("null value (empty field) is not accepted");
        comma = true;
        in.advance();
        continue;
      }
      if (c == '/') return fail("'/' ends the record before its third number");
      float v = 0.0f;
      if (const char* after = quick_real(in.pos(), in.end(), v)) {
        *targets[have++] = v;
        comma = false;
        in.advance_to(after);
        continue;
      }
      const char* last = in.field_end();
      const char* first = in.pos();
      if (last == nullptr) {
        if (in.out_of_memory()) {
          error.out_of_memory = true;
          return fail("read buffer refused");
        }
        return fail("field too long (over " + std::to_string(kMaxTerrainField) +
                    " characters): " + quoted(first, first + kMaxTerrainField));
      }
      NumberScan scan = read_real(first, last, v, NumberForms::extended);
      if (scan.error == NumberError::overflow) {
        return fail(quoted(first, last) + " is too large for a single-precision real");
      }
      if (scan.error != NumberError::none || scan.end != last) {
        if (scan.error == NumberError::none && *scan.end == '*' && all_digits(first, scan.end)) {
          return fail("repeat count " + quoted(first, last) + " is not accepted");
        }
        return fail(quoted(first, last) + " is not a number");
      }
      if (!std::isfinite(v)) return fail(quoted(first, last) + " is not a finite number");
      *targets[have++] = v;
      comma = false;
      in.advance_to(last);
    }
    // The rest of the line is not part of the record; nothing after the last record is read.
    if (k + 1 < count) {
      if (in.skip_line()) ++line;
    }
  }
  return true;
}

}  // namespace surfgen
