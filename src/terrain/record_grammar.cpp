#include "terrain/record_grammar.h"

#include <array>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstring>
#include <memory>
#include <utility>

#include "support/number_reader.h"
#include "terrain/plain_decimal.h"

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

// The field at first with its d or D turned into e, read from a copy on the stack.
__attribute__((noinline)) const char* quick_d_real(const char* first, const char* end,
                                                   float& value) {
  constexpr std::ptrdiff_t kCopy = 48;
  char copy[kCopy];
  std::ptrdiff_t n = 0;
  const char* q = first;
  for (; q < end && !is_delimiter(*q); ++q, ++n) {
    if (n == kCopy) return nullptr;
    copy[n] = (*q == 'd' || *q == 'D') ? 'e' : *q;
  }
  if (q == end) return nullptr;
  auto r = std::from_chars(copy, copy + n, value, std::chars_format::general);
  if (r.ec != std::errc() || r.ptr != copy + n) return nullptr;
  return q;
}

// The common plain decimal field, read straight from the buffer: the end of the number
// found by from_chars must be followed by a delimiter inside the buffer. read_real gives the
// same value for every field this accepts (it normalises the text and reads it the same way);
// everything else, a field that may run on into the next block, and every out-of-range value
// are left to the full path. A d or D exponent is read from a copy on the stack with the letter
// turned into e; once a field had one (d_form), the next fields go to the copy at once, so that
// a file written with D exponents is parsed once per number. Returns the end of the field, or
// nullptr.
inline __attribute__((always_inline)) const char* quick_real(const char* first, const char* end,
                                                             float& value, bool& d_form) {
  const char* p = first;
  if (*p == '-') ++p;
  if (p == end || !is_digit_or_point(*p)) return nullptr;
  if (d_form) return quick_d_real(first, end, value);
  if (const char* q = read_plain_decimal(first, end, kDelimiter, value)) return q;
  auto r = std::from_chars(first, end, value, std::chars_format::general);
  if (r.ec != std::errc() || r.ptr == end) return nullptr;
  if (is_delimiter(*r.ptr)) {
    if (static_cast<std::size_t>(r.ptr - first) > kMaxTerrainField) return nullptr;
    return r.ptr;
  }
  if (*r.ptr != 'd' && *r.ptr != 'D') return nullptr;
  d_form = true;
  return quick_d_real(first, end, value);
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

// A file read block by block; a field that runs across a block boundary is made contiguous.
class BlockScanner {
 public:
  BlockScanner(std::FILE* file, std::size_t block_size)
      : file_(file), size_(block_size > 0 ? block_size : 1), buffer_(reader_buffer<char>(size_)) {}

  // Makes at least one character available at pos(); false at end of file or on an error.
  bool more() {
    if (p_ < end_) return true;
    if (done_) return false;
    std::size_t n = read_block(buffer_.get(), size_);
    p_ = buffer_.get();
    end_ = p_ + n;
    return n > 0;
  }

  // Makes the field at pos() contiguous, even when it runs across a block boundary, and
  // returns its end; nullptr when it is longer than kMaxTerrainField.
  const char* field_end() {
    char* q = p_;
    for (;;) {
      while (q < end_ && !is_delimiter(*q)) ++q;
      if (static_cast<std::size_t>(q - p_) > kMaxTerrainField) return nullptr;
      if (q < end_ || done_) return q;
      std::size_t have = static_cast<std::size_t>(end_ - p_);
      if (p_ != buffer_.get()) std::memmove(buffer_.get(), p_, have);
      if (have == size_) grow();
      std::size_t n = read_block(buffer_.get() + have, size_ - have);
      p_ = buffer_.get();
      q = p_ + have;
      end_ = q + n;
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
  // Whether the text ended at a read error (errno value error()) rather than the file's end.
  bool cut() const { return cut_; }
  int error() const { return error_; }

 private:
  // fread gives fewer bytes than asked for only at the end of the file or on an error; either
  // way nothing more is read.
  std::size_t read_block(char* at, std::size_t want) {
    std::size_t n = std::fread(at, 1, want, file_);
    if (n < want) {
      done_ = true;
      if (std::ferror(file_) != 0) {
        cut_ = true;
        error_ = errno;
      }
    }
    return n;
  }

  // Doubles a (small) block whose whole content is one unfinished field, keeping the content.
  void grow() {
    auto bigger = reader_buffer<char>(2 * size_);
    std::memcpy(bigger.get(), buffer_.get(), size_);
    buffer_ = std::move(bigger);
    size_ *= 2;
  }

  std::FILE* file_;
  std::size_t size_;
  std::unique_ptr<char[]> buffer_;
  char* p_ = nullptr;
  char* end_ = nullptr;
  bool done_ = false;
  bool cut_ = false;
  int error_ = 0;
};

// A stretch of text already in memory, ending where a line ends, at the end of the file, or
// (cut) where a read failed.
class MemoryScanner {
 public:
  MemoryScanner(const char* first, const char* last, bool cut)
      : p_(const_cast<char*>(first)), end_(const_cast<char*>(last)), cut_(cut) {}
  bool more() const { return p_ < end_; }
  const char* field_end() const {
    const char* q = p_;
    while (q < end_ && !is_delimiter(*q)) ++q;
    if (static_cast<std::size_t>(q - p_) > kMaxTerrainField) return nullptr;
    return q;
  }
  bool skip_line() {
    auto* nl = static_cast<char*>(std::memchr(p_, '\n', static_cast<std::size_t>(end_ - p_)));
    if (nl == nullptr) {
      p_ = end_;
      return false;
    }
    p_ = nl + 1;
    return true;
  }
  char* pos() const { return p_; }
  const char* end() const { return end_; }
  void advance_to(const char* q) { p_ = const_cast<char*>(q); }
  void advance() { ++p_; }
  bool cut() const { return cut_; }

 private:
  char* p_;
  char* end_;
  bool cut_;
};

// Field f (0 x, 1 y, 2 z) of record k: the one place where a number reaches the arrays.
inline __attribute__((always_inline)) void store(const NodeOutput& out, std::int64_t k, int f,
                                                 float v) {
  float* const arrays[3] = {out.x, out.y, out.z};
  const float shifts[3] = {out.x_shift, out.y_shift, 0.0f};
  arrays[f][k] = v - shifts[f];
}

// Reads records from in, continuing at cur, until out.count records are complete, the text
// ends or a field is refused (error filled).
template <class Scanner>
Stop read_from(Scanner& in, RecordCursor& cur, const NodeOutput& out, RecordError& error) {
  bool d_form = false;
  auto fail = [&](std::string reason) {
    error.line = cur.line;
    error.record = cur.record + 1;
    error.reason = std::move(reason);
    return Stop::failed;
  };
  while (cur.record < out.count) {
    const std::int64_t k = cur.record;
    if (cur.have == 0 && !cur.comma) {
      // The common record, three numbers apart by blanks on one line, read without the
      // state machine below; anything else is left to it, from the start of the record.
      const char* p = in.pos();
      const char* end = in.end();
      float v[3];
      int n = 0;
      for (; n < 3; ++n) {
        const char* q = p;
        while (q < end && (*q == ' ' || *q == '\t')) ++q;
        if (q == end || (n > 0 && q == p)) break;
        const char* after = quick_real(q, end, v[n], d_form);
        if (after == nullptr) break;
        p = after;
      }
      if (n == 3) {
        store(out, k, 0, v[0]);
        store(out, k, 1, v[1]);
        store(out, k, 2, v[2]);
        ++cur.record;
        in.advance_to(p);
        if (cur.record < out.count && in.skip_line()) ++cur.line;
        continue;
      }
    }
    while (cur.have < 3) {
      if (!in.more()) return Stop::text_end;
      char c = *in.pos();
      if (c == ' ' || c == '\t' || c == '\r') {
        in.advance();
        continue;
      }
      if (c == '\n') {
        ++cur.line;
        in.advance();
        continue;
      }
      if (c == ',') {
        if (cur.comma || cur.have == 0) return fail("null value (empty field) is not accepted");
        cur.comma = true;
        in.advance();
        continue;
      }
      if (c == '/') return fail("'/' ends the record before its third number");
      float v = 0.0f;
      if (const char* after = quick_real(in.pos(), in.end(), v, d_form)) {
        store(out, k, cur.have, v);
        ++cur.have;
        cur.comma = false;
        in.advance_to(after);
        continue;
      }
      const char* last = in.field_end();
      const char* first = in.pos();
      if (last == nullptr) {
        return fail("field too long (over " + std::to_string(kMaxTerrainField) +
                    " characters): " + quoted(first, first + kMaxTerrainField));
      }
      if (last == in.end() && in.cut()) return Stop::text_end;  // its rest was never read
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
      store(out, k, cur.have, v);
      ++cur.have;
      cur.comma = false;
      in.advance_to(last);
    }
    // The rest of the line is not part of the record; nothing after the last record is read.
    ++cur.record;
    cur.have = 0;
    cur.comma = false;
    if (cur.record < out.count && in.skip_line()) ++cur.line;
  }
  return Stop::complete;
}

}  // namespace

Stop read_records(const char* first, const char* last, bool cut, RecordCursor& cur,
                  const NodeOutput& out, RecordError& error) {
  MemoryScanner in(first, last, cut);
  return read_from(in, cur, out, error);
}

bool read_record_stream(std::FILE* file, std::size_t block_size, const NodeOutput& out,
                        RecordError& error) {
  BlockScanner in(file, block_size);
  RecordCursor cur;
  switch (read_from(in, cur, out, error)) {
    case Stop::complete:
      return true;
    case Stop::failed:
      return false;
    case Stop::text_end:
      break;
  }
  error = in.cut() ? read_failure(cur, in.error()) : end_of_file(cur);
  return false;
}

RecordError end_of_file(const RecordCursor& cur) {
  return RecordError{cur.line, cur.record + 1, "unexpected end of file", false};
}

RecordError read_failure(const RecordCursor& cur, int error) {
  return RecordError{cur.line, cur.record + 1, std::string("cannot read: ") + std::strerror(error),
                     false};
}

}  // namespace surfgen
