#pragma once
// Free-format node records (x, y, z) of a terrain file: how a file is read (in chunks on
// several threads, in chunks in turn, or as one stream), with the same result every way.

#include <cstddef>
#include <cstdint>
#include <cstdio>

#include "terrain/chunk_text.h"
#include "terrain/record_grammar.h"

namespace surfgen {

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
  // How chunks are read; nullptr is pread(2). Tests put a read that fails here.
  ReadAt read_at = nullptr;
};

// The chunked reader keeps its buffers from one file to the next, so that reading the
// mesoscale grid after the fine one touches no fresh memory for them; this gives them back
// (with more than one thread, freed on a worker beside what follows).
void release_reader_buffers(int threads = 1);

// The same records, values and failure report as the streaming reader gives for the file open
// on fd (read with pread from offset 0), read after plan and shifted by it. A file that is not
// a regular file is streamed. Memory refused is reported with error.out_of_memory set.
bool read_node_records(int fd, const ReadPlan& plan, std::int64_t count, float* x, float* y,
                       float* z, RecordError& error);

// Reads count records from file into x[k], y[k], z[k], fread-ing block_size bytes at a time;
// false with error filled on end of file, a field that is not a finite number or is too long,
// a read error (named at the record being read where it happened), or refused memory.
bool read_node_records(std::FILE* file, std::size_t block_size, std::int64_t count, float* x,
                       float* y, float* z, RecordError& error);

}  // namespace surfgen
