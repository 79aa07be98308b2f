#pragma once
// Free-format node records (x, y, z) of a terrain file, read in large blocks.

#include <cstddef>
#include <cstdint>
#include <cstdio>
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
  bool out_of_memory = false;  // a read buffer was refused: the run's allocation stop
};

// Where reading stands between two stretches of text: records complete so far, numbers of the
// next one already read, whether a comma followed the last of them, and the 1-based line.
struct RecordCursor {
  std::int64_t record = 0;
  int have = 0;
  bool comma = false;
  std::int64_t line = 1;
};

// How a terrain file is read: by threads at once in chunks of about chunk_size bytes, each
// moved to the next line end; a line that runs on for more than long_line bytes past a chunk's
// end sends the whole file to the streaming reader below instead.
struct ReadPlan {
  int threads = 1;
  std::size_t chunk_size = std::size_t{1} << 20;
  std::size_t long_line = std::size_t{1} << 20;
  // Subtracted from each x and y as it is stored (x - x_shift, one float operation).
  float x_shift = 0.0f;
  float y_shift = 0.0f;
};

// The same records, values and failure report as the streaming reader gives for the file open
// on fd (read with pread from offset 0), read after plan and shifted by it. A file that is not
// a regular file is streamed.
bool read_node_records(int fd, const ReadPlan& plan, std::int64_t count, float* x, float* y,
                       float* z, RecordError& error);

// Reads count records from file into x[k], y[k], z[k], fread-ing block_size bytes at a time;
// false with error filled on end of file, a field that is not a finite number or is too long,
// a read error, or a refused read buffer.
bool read_node_records(std::FILE* file, std::size_t block_size, std::int64_t count, float* x,
                       float* y, float* z, RecordError& error);

}  // namespace surfgen
