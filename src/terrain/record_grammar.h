#pragma once
// The grammar of a terrain file's node records (x, y, z, free format, one record per line at
// least), read from text in memory or from a stream.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <new>
#include <string>

namespace surfgen {

inline constexpr std::size_t kTerrainBlockSize = std::size_t{1} << 20;

// Longest field read as a number; anything longer (a file of NUL bytes, a device) is refused
// without growing a buffer for it.
inline constexpr std::size_t kMaxTerrainField = 4096;

// Where and why reading stopped: 1-based line and node record, and the reason text.
struct RecordError {
  std::int64_t line = 0;
  std::int64_t record = 0;
  std::string reason;
  bool out_of_memory = false;  // memory was refused: the run's allocation stop
};

// A buffer of n elements, not initialised, for the reader's text and numbers. Memory refused
// throws std::bad_alloc, the one way the reader meets it; nothrow new underneath, as a throwing
// new of an impossible size ends the process under AddressSanitizer instead of throwing.
template <class T>
std::unique_ptr<T[]> reader_buffer(std::size_t n) {
  std::unique_ptr<T[]> p(new (std::nothrow) T[n]);
  if (!p) throw std::bad_alloc();
  return p;
}

// Where reading stands between two stretches of text: records complete so far, numbers of the
// next one already read, whether a comma followed the last of them, and the 1-based line.
struct RecordCursor {
  std::int64_t record = 0;
  int have = 0;
  bool comma = false;
  std::int64_t line = 1;
};

// Where the numbers go: record k into x[k], y[k], z[k] for k < count, x and y less their
// shift (x - x_shift, one float operation; z is stored as read).
struct NodeOutput {
  float* x = nullptr;
  float* y = nullptr;
  float* z = nullptr;
  std::int64_t count = 0;
  float x_shift = 0.0f;
  float y_shift = 0.0f;
};

enum class Stop {
  complete,  // count records are complete
  text_end,  // the text ended first; the cursor tells where reading stands
  failed,    // a field was refused; the error is filled
};

// Reads records from [first, last), continuing at cur. The text ends where a line ends, or at
// the end of the file, unless cut: then it stops where a read failed, and a field that reaches
// its end is not known whole, so reading ends before it.
Stop read_records(const char* first, const char* last, bool cut, RecordCursor& cur,
                  const NodeOutput& out, RecordError& error);

// Reads out.count records from file, fread-ing block_size bytes at a time; false with error
// filled on end of file, a field that is not a finite number or is too long, or a read error.
// A refused buffer throws std::bad_alloc.
bool read_record_stream(std::FILE* file, std::size_t block_size, const NodeOutput& out,
                        RecordError& error);

// The failure of running out of text at cur: the file ended, or a read failed (errno value
// error).
RecordError end_of_file(const RecordCursor& cur);
RecordError read_failure(const RecordCursor& cur, int error);

}  // namespace surfgen
