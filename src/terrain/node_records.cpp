#include "terrain/node_records.h"

#include <array>
#include <charconv>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <memory>
#include <sys/stat.h>
#include <unistd.h>
#include <new>

#include "support/number_reader.h"
#include "support/parallel.h"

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
// are left to the full path. A d or D exponent is read from a copy on the stack with the letter
// turned into e; once a field had one (d_form), the next fields go to the copy at once, so that
// a file written with D exponents is parsed once per number. Returns the end of the field, or
// nullptr.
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

inline __attribute__((always_inline)) const char* quick_real(const char* first,
                                                             const char* end, float& value,
                                                             bool& d_form) {
  const char* p = first;
  if (*p == '-') ++p;
  if (p == end || !is_digit_or_point(*p)) return nullptr;
  if (d_form) return quick_d_real(first, end, value);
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

// A stretch of text already in memory, ending where a line ends (or at the end of the file).
class MemoryScanner {
 public:
  MemoryScanner(const char* first, const char* last)
      : p_(const_cast<char*>(first)), end_(const_cast<char*>(last)) {}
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
  bool out_of_memory() const { return false; }

 private:
  char* p_;
  char* end_;
};

enum class Stop { complete, text_end, failed };

// Reads records from in, continuing at cursor, until count records are complete (complete),
// the text ends (text_end, cursor tells where reading stands) or a field is refused (failed,
// error filled).
template <class Scanner>
Stop read_records(Scanner& in, RecordCursor& cur, std::int64_t count, float* x, float* y,
                  float* z, RecordError& error) {
  bool d_form = false;
  auto fail = [&](std::string reason) {
    error.line = cur.line;
    error.record = cur.record + 1;
    error.reason = std::move(reason);
    return Stop::failed;
  };
  while (cur.record < count) {
    const std::int64_t k = cur.record;
    float* targets[3] = {&x[k], &y[k], &z[k]};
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
        *targets[cur.have++] = v;
        cur.comma = false;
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
      *targets[cur.have++] = v;
      cur.comma = false;
      in.advance_to(last);
    }
    // The rest of the line is not part of the record; nothing after the last record is read.
    ++cur.record;
    cur.have = 0;
    cur.comma = false;
    if (cur.record < count && in.skip_line()) ++cur.line;
  }
  return Stop::complete;
}

}  // namespace

bool read_node_records(std::FILE* file, std::size_t block_size, std::int64_t count, float* x,
                       float* y, float* z, RecordError& error) {
  BlockScanner in(file, block_size);
  if (!in.ready()) {
    error = RecordError{1, 1, "read buffer refused", true};
    return false;
  }
  RecordCursor cur;
  switch (read_records(in, cur, count, x, y, z, error)) {
    case Stop::complete:
      return true;
    case Stop::failed:
      return false;
    case Stop::text_end:
      break;
  }
  error.line = cur.line;
  error.record = cur.record + 1;
  error.reason = in.failed() ? std::string("cannot read: ") + std::strerror(errno)
                             : std::string("unexpected end of file");
  return false;
}

namespace {

// The reading state at a line start, as have * 2 + comma: numbers of the record read so far
// (0 to 2) and whether a comma followed the last of them.
constexpr int kStates = 6;

// What a stretch of whole lines does to each state: the state after it and the records it
// completes, and the line ends it holds. Counting fields needs no number read, so the chunks of
// a file can be counted at once and then read at once, each from its own state.
struct Transfer {
  std::array<std::uint8_t, kStates> to{0, 1, 2, 3, 4, 5};
  std::array<std::int64_t, kStates> records{};
  std::int64_t lines = 0;

  // A line with fields fields (3 for three or more) and a comma after its last field (any
  // comma when it has none).
  void line(int fields, bool comma) {
    for (int s = 0; s < kStates; ++s) {
      int have = to[s] >> 1;
      bool was_comma = (to[s] & 1) != 0;
      if (have + fields >= 3) {
        to[s] = 0;  // the record ends on this line; the rest of it is skipped
        ++records[s];
      } else if (fields > 0) {
        to[s] = static_cast<std::uint8_t>((have + fields) * 2 + (comma ? 1 : 0));
      } else {
        to[s] = static_cast<std::uint8_t>(have * 2 + ((was_comma || comma) ? 1 : 0));
      }
    }
  }
};

// Counts the fields of every line of [p, last) as the record reader splits them.
Transfer count_lines(const char* p, const char* last) {
  Transfer t;
  while (p < last) {
    int fields = 0;
    bool comma = false;
    while (p < last && *p != '\n') {
      if (!is_delimiter(*p)) {
        comma = false;
        if (++fields == 3) {
          const void* nl = std::memchr(p, '\n', static_cast<std::size_t>(last - p));
          p = nl != nullptr ? static_cast<const char*>(nl) : last;
          break;
        }
        while (p < last && !is_delimiter(*p)) ++p;
        continue;
      }
      if (*p == ',') comma = true;
      ++p;
    }
    t.line(fields, comma);
    if (p < last) {
      ++t.lines;
      ++p;
    }
  }
  return t;
}

// A chunk's text: the whole lines that begin in it, read into a buffer of its own.
class ChunkText {
 public:
  enum class Load { ok, read_error, no_memory, long_line };

  // Chunk c of a file of size bytes cut every chunk_size bytes: from just after the first line
  // end at or after c * chunk_size - 1 to just after the first at or after (c + 1) *
  // chunk_size - 1 (or the end of the file).
  Load load(int fd, std::uint64_t size, std::uint64_t c, const ReadPlan& plan) {
    const std::uint64_t nominal = c * plan.chunk_size;
    const std::uint64_t lo = c == 0 ? 0 : nominal - 1;
    std::uint64_t hi = std::min<std::uint64_t>(size, nominal + plan.chunk_size);
    used_ = 0;
    if (Load l = read_more(fd, lo, static_cast<std::size_t>(hi - lo), size); l != Load::ok) {
      return l;
    }
    hi = lo + used_;
    if (used_ == 0) {  // past the end: the file became shorter than it was
      first_ = last_ = nullptr;
      return Load::ok;
    }
    std::size_t first = 0;
    if (c != 0) {
      const void* nl = std::memchr(data_.get(), '\n', used_);
      if (nl == nullptr) {
        first_ = last_ = data_.get();
        return Load::ok;
      }
      first = static_cast<std::size_t>(static_cast<const char*>(nl) - data_.get()) + 1;
    }
    // Moves the end to the next line end, reading on past the chunk.
    if (hi < size) {
      std::size_t scan = used_ - 1;
      for (;;) {
        const void* nl = std::memchr(data_.get() + scan, '\n', used_ - scan);
        if (nl != nullptr) {
          used_ = static_cast<std::size_t>(static_cast<const char*>(nl) - data_.get()) + 1;
          break;
        }
        if (lo + used_ >= size) break;  // the last line has no line end
        const std::uint64_t past =
            lo + used_ - std::min<std::uint64_t>(size, nominal + plan.chunk_size);
        if (past > plan.long_line) return Load::long_line;
        scan = used_;
        if (Load l = read_more(fd, lo + used_, std::size_t{64} << 10, size); l != Load::ok) {
          return l;
        }
        if (used_ == scan) break;  // the file became shorter
      }
    }
    first_ = data_.get() + first;
    last_ = data_.get() + used_;
    return Load::ok;
  }

  const char* first() const { return first_; }
  const char* last() const { return last_; }
  int error() const { return error_; }

 private:
  // Appends up to n bytes of the file at offset (fewer at its end).
  Load read_more(int fd, std::uint64_t offset, std::size_t n, std::uint64_t size) {
    if (offset >= size) return Load::ok;
    n = static_cast<std::size_t>(std::min<std::uint64_t>(n, size - offset));
    if (used_ + n > capacity_) {
      std::size_t want = std::max(used_ + n, 2 * capacity_);
      std::unique_ptr<char[]> bigger(new (std::nothrow) char[want]);
      if (!bigger) return Load::no_memory;
      if (used_ > 0) std::memcpy(bigger.get(), data_.get(), used_);
      data_ = std::move(bigger);
      capacity_ = want;
    }
    while (n > 0) {
      ssize_t r = ::pread(fd, data_.get() + used_, n, static_cast<off_t>(offset));
      if (r < 0 && errno == EINTR) continue;
      if (r < 0) {
        error_ = errno;
        return Load::read_error;
      }
      if (r == 0) break;  // the file became shorter
      used_ += static_cast<std::size_t>(r);
      offset += static_cast<std::uint64_t>(r);
      n -= static_cast<std::size_t>(r);
    }
    return Load::ok;
  }

  std::unique_ptr<char[]> data_;
  std::size_t capacity_ = 0;
  std::size_t used_ = 0;
  const char* first_ = nullptr;
  const char* last_ = nullptr;
  int error_ = 0;
};

RecordError chunk_failure(const ChunkText& text, ChunkText::Load load, const RecordCursor& at) {
  RecordError e{at.line, at.record + 1, {}, false};
  if (load == ChunkText::Load::no_memory) {
    e.reason = "read buffer refused";
    e.out_of_memory = true;
  } else {
    e.reason = std::string("cannot read: ") + std::strerror(text.error());
  }
  return e;
}

RecordCursor cursor_at(std::int64_t record, std::uint8_t state, std::int64_t line) {
  return RecordCursor{record, state >> 1, (state & 1) != 0, line};
}

enum class Outcome { done, failed, stream };

// One chunk after another on the calling thread, each read from where the last one ended.
Outcome read_chunks_in_turn(int fd, std::uint64_t size, std::uint64_t chunks,
                            const ReadPlan& plan, std::int64_t count, float* x, float* y,
                            float* z, RecordError& error) {
  ChunkText text;
  RecordCursor cur;
  for (std::uint64_t c = 0; c < chunks && cur.record < count; ++c) {
    ChunkText::Load l = text.load(fd, size, c, plan);
    if (l == ChunkText::Load::long_line) return Outcome::stream;
    if (l != ChunkText::Load::ok) {
      error = chunk_failure(text, l, cur);
      return Outcome::failed;
    }
    MemoryScanner in(text.first(), text.last());
    if (read_records(in, cur, count, x, y, z, error) == Stop::failed) return Outcome::failed;
  }
  if (cur.record < count) {
    error = RecordError{cur.line, cur.record + 1, "unexpected end of file", false};
    return Outcome::failed;
  }
  return Outcome::done;
}

// Chunks counted and read on several threads. Each worker takes the next chunk, counts its
// lines, waits until the chunk before it has been counted to learn its own starting state,
// hands its end state on and then reads its numbers. The first failure in file order is the
// one reported: chunks after a failed one are not read.
Outcome read_chunks_at_once(int fd, std::uint64_t size, std::uint64_t chunks,
                            const ReadPlan& plan, std::int64_t count, float* x, float* y,
                            float* z, RecordError& error) {
  std::atomic<std::uint64_t> next{0};
  std::mutex m;
  std::condition_variable counted;
  std::uint64_t resolved = 0;  // chunks whose starting state is known
  // The state at the start of chunk `resolved`.
  std::int64_t record = 0;
  std::uint8_t state = 0;
  std::int64_t line = 1;
  bool stream = false;
  std::uint64_t failed_chunk = chunks;  // the first chunk with a failure
  RecordError first_error;
  bool refused = false;  // the first failure is memory refused while reading

  auto fail_at = [&](std::uint64_t c, const RecordError& e) {
    std::lock_guard lock(m);
    if (c < failed_chunk) {
      failed_chunk = c;
      first_error = e;
      refused = false;
    }
  };

  run_on_threads(plan.threads, [&](int) {
    ChunkText text;
    for (;;) {
      const std::uint64_t c = next.fetch_add(1);
      if (c >= chunks) return;
      bool skip;
      {
        std::lock_guard lock(m);
        skip = stream || c > failed_chunk || (resolved == c && record >= count);
      }
      ChunkText::Load l = ChunkText::Load::ok;
      Transfer t;
      if (!skip) {
        l = text.load(fd, size, c, plan);
        if (l == ChunkText::Load::ok) t = count_lines(text.first(), text.last());
      }
      RecordCursor start;
      {
        std::unique_lock lock(m);
        counted.wait(lock, [&] { return resolved == c; });
        start = cursor_at(record, state, line);
        if (skip || l != ChunkText::Load::ok || record >= count) {
          if (l == ChunkText::Load::long_line) stream = true;
          skip = true;
        } else {
          record += t.records[state];
          line += t.lines;
          state = t.to[state];
        }
        ++resolved;
      }
      counted.notify_all();
      if (l == ChunkText::Load::read_error || l == ChunkText::Load::no_memory) {
        fail_at(c, chunk_failure(text, l, start));
      }
      if (skip) continue;
      try {
        MemoryScanner in(text.first(), text.last());
        RecordError e;
        if (read_records(in, start, count, x, y, z, e) == Stop::failed) fail_at(c, e);
      } catch (const std::bad_alloc&) {
        // A report that could not be built: the run's allocation stop, as the first failure.
        std::lock_guard lock(m);
        if (c < failed_chunk) {
          failed_chunk = c;
          refused = true;
        }
      }
    }
  });
  if (refused && failed_chunk < chunks) {
    error = RecordError{1, 1, "read buffer refused", true};
    return Outcome::failed;
  }

  if (stream) return Outcome::stream;
  if (failed_chunk < chunks) {
    error = first_error;
    return Outcome::failed;
  }
  if (record < count) {
    error = RecordError{line, record + 1, "unexpected end of file", false};
    return Outcome::failed;
  }
  return Outcome::done;
}

}  // namespace

bool read_node_records(int fd, const ReadPlan& plan, std::int64_t count, float* x, float* y,
                       float* z, RecordError& error) {
  struct stat st {};
  Outcome outcome = Outcome::stream;
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && plan.chunk_size > 0) {
    const auto size = static_cast<std::uint64_t>(st.st_size);
    const std::uint64_t chunks = std::max<std::uint64_t>(1, (size + plan.chunk_size - 1) / plan.chunk_size);
    outcome = plan.threads > 1 && chunks > 1
                  ? read_chunks_at_once(fd, size, chunks, plan, count, x, y, z, error)
                  : read_chunks_in_turn(fd, size, chunks, plan, count, x, y, z, error);
  }
  if (outcome != Outcome::stream) return outcome == Outcome::done;
  // Not a regular file, or a line too long to cut the file at: read it as one stream.
  int copy = ::dup(fd);
  std::FILE* f = copy < 0 ? nullptr : ::fdopen(copy, "rb");
  if (f == nullptr) {
    if (copy >= 0) ::close(copy);
    error = RecordError{1, 1, std::string("cannot read: ") + std::strerror(errno), false};
    return false;
  }
  std::setvbuf(f, nullptr, _IONBF, 0);
  ::lseek(copy, 0, SEEK_SET);
  bool ok = read_node_records(f, kTerrainBlockSize, count, x, y, z, error);
  std::fclose(f);
  return ok;
}

}  // namespace surfgen
