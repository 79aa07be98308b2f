#pragma once
// A chunk of a terrain file: the whole lines that begin in it, read with pread into a buffer of
// its own, and the records read from them.

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <memory>

#include "terrain/record_grammar.h"

namespace surfgen {

using ReadAt = ssize_t (*)(int fd, void* buffer, std::size_t n, off_t offset);

// A regular file of size bytes cut every chunk_size bytes, each cut moved to the next line end;
// a line that runs on more than long_line bytes past a cut is too long to cut the file at.
struct ChunkedFile {
  int fd = -1;
  std::uint64_t size = 0;
  std::size_t chunk_size = 1;
  std::size_t long_line = 1;
  ReadAt read_at = nullptr;  // nullptr is pread(2)

  std::uint64_t chunks() const;
};

// How reading a file's chunks ended: every record read, a failure (reported), or a line too
// long to cut the file at (the file is to be streamed instead).
enum class ChunkedRead { done, failed, stream };

class ChunkText {
 public:
  enum class Load {
    ok,
    read_error,  // the text stops at the first byte that could not be read (errno error())
    long_line,
  };

  // Chunk c: from just after the first line end at or after c * chunk_size - 1 to just after
  // the first at or after (c + 1) * chunk_size - 1 (or the end of the file). A refused buffer
  // throws std::bad_alloc.
  Load load(const ChunkedFile& file, std::uint64_t c);

  const char* first() const { return first_; }
  const char* last() const { return last_; }
  int error() const { return error_; }

 private:
  Load read_more(const ChunkedFile& file, std::uint64_t offset, std::size_t n);

  std::unique_ptr<char[]> data_;
  std::size_t capacity_ = 0;
  std::size_t used_ = 0;
  const char* first_ = nullptr;
  const char* last_ = nullptr;
  int error_ = 0;
};

// Reads the records of a loaded chunk (load ok or read_error), continuing at cur, into out.
// After a read error the text is cut there, and running out of it is the failure, reported at
// the record being read where the error happened, as a reader of the whole file meets it.
Stop read_chunk(const ChunkText& text, ChunkText::Load load, RecordCursor& cur,
                const NodeOutput& out, RecordError& error);

}  // namespace surfgen
