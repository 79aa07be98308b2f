#include "terrain/node_records.h"

#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <utility>
#include <vector>

#include "support/number_reader.h"
#include "support/parallel.h"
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
// What is subtracted from x, y and z as they are stored (z: nothing, which keeps every value).
struct Shift {
  float x = 0.0f;
  float y = 0.0f;
};

template <class Scanner>
Stop read_records(Scanner& in, RecordCursor& cur, std::int64_t count, float* x, float* y, float* z,
                  RecordError& error, Shift shift) {
  const float offsets[3] = {shift.x, shift.y, 0.0f};
  bool d_form = false;
  auto fail = [&](std::string reason) {
    error.line = cur.line;
    error.record = cur.record + 1;
    error.reason = std::move(reason);
    return Stop::failed;
  };
  while (cur.record < count) {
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
        x[k] = v[0] - shift.x;
        y[k] = v[1] - shift.y;
        z[k] = v[2];
        ++cur.record;
        in.advance_to(p);
        if (cur.record < count && in.skip_line()) ++cur.line;
        continue;
      }
    }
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
        *targets[cur.have] = v - offsets[cur.have];
        ++cur.have;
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
      *targets[cur.have] = v - offsets[cur.have];
      ++cur.have;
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

bool read_stream(std::FILE* file, std::size_t block_size, std::int64_t count, float* x, float* y,
                 float* z, RecordError& error, Shift shift) {
  BlockScanner in(file, block_size);
  if (!in.ready()) {
    error = RecordError{1, 1, "read buffer refused", true};
    return false;
  }
  RecordCursor cur;
  switch (read_records(in, cur, count, x, y, z, error, shift)) {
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

}  // namespace

bool read_node_records(std::FILE* file, std::size_t block_size, std::int64_t count, float* x,
                       float* y, float* z, RecordError& error) {
  return read_stream(file, block_size, count, x, y, z, error, Shift{});
}

namespace {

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

enum class Outcome { done, failed, stream };

// One chunk after another on the calling thread, each read from where the last one ended.
Outcome read_chunks_in_turn(int fd, std::uint64_t size, std::uint64_t chunks, const ReadPlan& plan,
                            std::int64_t count, float* x, float* y, float* z, RecordError& error) {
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
    if (read_records(in, cur, count, x, y, z, error, Shift{plan.x_shift, plan.y_shift}) ==
        Stop::failed) {
      return Outcome::failed;
    }
  }
  if (cur.record < count) {
    error = RecordError{cur.line, cur.record + 1, "unexpected end of file", false};
    return Outcome::failed;
  }
  return Outcome::done;
}

// A chunk's records read as if a record started at the chunk's start, into buffers of its
// own: 3 fields, 2 delimiters and a line end per record at least, so len / 6 + 2 records hold
// them all and the one left open at the end.
struct Guess {
  std::unique_ptr<float[]> x, y, z;
  std::size_t capacity = 0;
  RecordCursor end;  // record, line relative to the chunk (line 1 at its start)
  Stop stop = Stop::complete;
  RecordError error;

  void read(const char* first, const char* last, Shift shift) {
    const std::size_t need = static_cast<std::size_t>(last - first) / 6 + 2;
    if (need > capacity) {
      x.reset();
      y.reset();
      z.reset();
      capacity = 0;
      x.reset(new float[need]);
      y.reset(new float[need]);
      z.reset(new float[need]);
      capacity = need;
    }
    MemoryScanner in(first, last);
    end = RecordCursor{};
    error = RecordError{};
    stop = read_records(in, end, static_cast<std::int64_t>(capacity), x.get(), y.get(), z.get(),
                        error, shift);
  }

  // Copies the fields read to records from record on, never at or past count; the fields of
  // the record left open belong to it alone, as the next chunk writes the rest of it.
  void place(std::int64_t record, std::int64_t count, float* xs, float* ys, float* zs) const {
    const std::int64_t room = count - record;
    const std::int64_t whole = std::min(end.record, room);
    const bool open = end.record < room;
    const auto n = static_cast<std::size_t>(whole);
    std::memcpy(xs + record, x.get(), (n + (open && end.have >= 1)) * sizeof(float));
    std::memcpy(ys + record, y.get(), (n + (open && end.have >= 2)) * sizeof(float));
    std::memcpy(zs + record, z.get(), n * sizeof(float));
  }
};

// Chunks read on several threads. Each worker takes the next chunk and reads it as if a record
// began there (in a file of one record per line, always so), then waits until the chunk before
// it is placed to learn where it really starts. When a record was open there instead, the
// chunk is read again from that state before the next one may go on. The first failure in
// file order is the one reported: chunks after a failed one are not read.
Outcome read_chunks_at_once(int fd, std::uint64_t size, std::uint64_t chunks, const ReadPlan& plan,
                            std::int64_t count, float* x, float* y, float* z, RecordError& error) {
  const Shift shift{plan.x_shift, plan.y_shift};
  std::atomic<std::uint64_t> next{0};
  std::mutex m;
  std::condition_variable placed;
  std::uint64_t resolved = 0;  // chunks whose start is known
  // Where chunk `resolved` starts.
  RecordCursor at;
  bool stopped = false;  // a failure, a refused buffer or a long line: no later chunk is read
  bool stream = false;
  bool have_error = false;
  RecordError first_error;
  bool refused = false;  // the first failure is memory refused while reading

  // A chunk read and waiting for its start; a worker that finds the chunk before its own not
  // yet placed leaves its chunk here (at most one each) and goes on with the next, so that no
  // worker idles behind a slow one. Whoever places the chunk before it takes it up.
  struct Slot {
    ChunkText text;
    Guess guess;
    std::uint64_t chunk = 0;
    ChunkText::Load load = ChunkText::Load::ok;
    bool skip = false;
    bool no_memory = false;
    bool busy = false;  // left for another worker and not yet placed
  };
  const auto ring_size = static_cast<std::size_t>(2 * plan.threads);
  std::vector<Slot*> left(ring_size, nullptr);  // by chunk % ring_size

  // Places chunk `resolved` from slot, with m held by lock; returns whether its numbers are to
  // be copied (after m is released). May release m meanwhile, to read the chunk again.
  auto settle = [&](Slot& slot, std::unique_lock<std::mutex>& lock, RecordCursor& start) {
    start = at;
    bool again = false;
    bool place = false;
    const Guess& guess = slot.guess;
    if (stopped || slot.skip || start.record >= count) {
      // nothing to read
    } else if (slot.load == ChunkText::Load::long_line) {
      stream = stopped = true;
    } else if (slot.load != ChunkText::Load::ok || slot.no_memory) {
      stopped = have_error = true;
      refused = slot.no_memory;
      if (!slot.no_memory) first_error = chunk_failure(slot.text, slot.load, start);
    } else if (start.have != 0 || start.comma) {
      again = true;
    } else if (guess.stop == Stop::failed && start.record + guess.error.record - 1 < count) {
      stopped = have_error = true;
      first_error = guess.error;
      first_error.line += start.line - 1;
      first_error.record += start.record;
    } else {
      place = true;
      at.record += guess.end.record;
      at.have = guess.end.have;
      at.comma = guess.end.comma;
      at.line += guess.end.line - 1;
    }
    if (again) {
      // A record runs into this chunk: read it from there, straight into the arrays, while the
      // chunks after it wait (only `resolved` lets them go on, and it is not moved yet).
      lock.unlock();
      RecordCursor cur = start;
      RecordError e;
      bool failed = false;
      bool lost = false;
      try {
        MemoryScanner in(slot.text.first(), slot.text.last());
        failed = read_records(in, cur, count, x, y, z, e, shift) == Stop::failed;
      } catch (const std::bad_alloc&) {
        lost = true;  // a report that could not be built: the run's allocation stop
      }
      lock.lock();
      if (failed || lost) {
        stopped = have_error = true;
        refused = lost;
        first_error = e;
      }
      at = cur;
    }
    ++resolved;
    return place;
  };

  // Two per worker, kept until every worker has ended: a slot left behind may be placed by
  // another worker after its own has run out of chunks.
  std::vector<Slot> slots(ring_size);
  run_on_threads(plan.threads, [&](int t) {
    // Reserved before the first chunk is taken: nothing may throw while chunks wait on this one.
    std::vector<std::pair<Slot*, std::int64_t>> to_place;
    to_place.reserve(ring_size + 1);
    int use = 0;
    for (;;) {
      const std::uint64_t c = next.fetch_add(1);
      if (c >= chunks) return;
      Slot& slot = slots[static_cast<std::size_t>(2 * t + use)];
      Slot& other = slots[static_cast<std::size_t>(2 * t + 1 - use)];
      slot.chunk = c;
      slot.load = ChunkText::Load::ok;
      slot.no_memory = false;
      {
        std::lock_guard lock(m);
        slot.skip = stopped || (resolved == c && at.record >= count);
      }
      if (!slot.skip) {
        slot.load = slot.text.load(fd, size, c, plan);
        if (slot.load == ChunkText::Load::ok) {
          try {
            slot.guess.read(slot.text.first(), slot.text.last(), shift);
          } catch (const std::bad_alloc&) {
            slot.no_memory = true;
          }
        }
      }
      std::unique_lock lock(m);
      placed.wait(lock, [&] { return resolved == c || !other.busy; });
      if (resolved != c) {
        slot.busy = true;
        left[c % ring_size] = &slot;
        use = 1 - use;
        continue;
      }
      // This chunk and every chunk left behind it, in order; their numbers copied afterwards.
      to_place.clear();
      Slot* s = &slot;
      for (;;) {
        RecordCursor start;
        bool copy = false;
        try {
          copy = settle(*s, lock, start);
        } catch (const std::bad_alloc&) {
          // A report that could not be built: the run's allocation stop, and the chain goes on.
          stopped = have_error = refused = true;
          ++resolved;
        }
        if (copy)
          to_place.emplace_back(s, start.record);
        else if (s != &slot)
          to_place.emplace_back(s, -1);  // nothing to copy, still to free
        Slot*& next_left = left[resolved % ring_size];
        if (resolved >= chunks || next_left == nullptr || next_left->chunk != resolved) break;
        s = next_left;
        next_left = nullptr;
      }
      lock.unlock();
      placed.notify_all();
      bool freed = false;
      for (auto [p, record] : to_place) {
        if (record >= 0) p->guess.place(record, count, x, y, z);
        if (p != &slot) freed = true;
      }
      if (freed) {
        lock.lock();
        for (auto [p, record] : to_place) {
          if (p != &slot) p->busy = false;
        }
        lock.unlock();
        placed.notify_all();
      }
    }
  });
  if (stream) return Outcome::stream;
  if (have_error && refused) {
    error = RecordError{1, 1, "read buffer refused", true};
    return Outcome::failed;
  }
  if (have_error) {
    error = first_error;
    return Outcome::failed;
  }
  if (at.record < count) {
    error = RecordError{at.line, at.record + 1, "unexpected end of file", false};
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
    const std::uint64_t chunks =
        std::max<std::uint64_t>(1, (size + plan.chunk_size - 1) / plan.chunk_size);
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
  bool ok =
      read_stream(f, kTerrainBlockSize, count, x, y, z, error, Shift{plan.x_shift, plan.y_shift});
  std::fclose(f);
  return ok;
}

}  // namespace surfgen
