#include "terrain/chunk_text.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace surfgen {

std::uint64_t ChunkedFile::chunks() const {
  return std::max<std::uint64_t>(1, (size + chunk_size - 1) / chunk_size);
}

ChunkText::Load ChunkText::load(const ChunkedFile& file, std::uint64_t c) {
  const std::uint64_t nominal = c * file.chunk_size;
  const std::uint64_t lo = c == 0 ? 0 : nominal - 1;
  const std::uint64_t end = std::min<std::uint64_t>(file.size, nominal + file.chunk_size);
  used_ = 0;
  error_ = 0;
  first_ = last_ = nullptr;
  Load load = read_more(file, lo, static_cast<std::size_t>(end - lo));
  if (used_ == 0) return load;  // past the end (the file became shorter), or nothing read
  std::size_t first = 0;
  if (c != 0) {
    const void* nl = std::memchr(data_.get(), '\n', used_);
    if (nl == nullptr) {  // no line begins in the chunk
      first_ = last_ = data_.get();
      return load;
    }
    first = static_cast<std::size_t>(static_cast<const char*>(nl) - data_.get()) + 1;
  }
  if (load == Load::ok && lo + used_ < file.size) {
    // Moves the end to the next line end, reading on past the chunk.
    std::size_t scan = used_ - 1;
    for (;;) {
      const void* nl = std::memchr(data_.get() + scan, '\n', used_ - scan);
      if (nl != nullptr) {  // a read that failed past the line end belongs to the next chunk
        used_ = static_cast<std::size_t>(static_cast<const char*>(nl) - data_.get()) + 1;
        load = Load::ok;
        break;
      }
      if (load != Load::ok) break;         // the line is cut by a read error
      if (lo + used_ >= file.size) break;  // the last line has no line end
      const std::uint64_t past = lo + used_ - end;
      if (past > file.long_line) return Load::long_line;
      scan = used_;
      load = read_more(file, lo + used_, std::size_t{64} << 10);
      if (load == Load::ok && used_ == scan) break;  // the file became shorter
    }
  }
  first_ = data_.get() + first;
  last_ = data_.get() + used_;
  return load;
}

// Appends up to n bytes of the file at offset (fewer at its end). A read that fails is tried
// again in halves, down to one byte, so that the text stops at the first byte that cannot be
// read whatever the sizes the file is read in: the failure is then named alike for every
// chunk size, and so for every thread count.
ChunkText::Load ChunkText::read_more(const ChunkedFile& file, std::uint64_t offset, std::size_t n) {
  if (offset >= file.size) return Load::ok;
  n = static_cast<std::size_t>(std::min<std::uint64_t>(n, file.size - offset));
  if (used_ + n > capacity_) {
    const std::size_t want = std::max(used_ + n, 2 * capacity_);
    auto bigger = reader_buffer<char>(want);
    if (used_ > 0) std::memcpy(bigger.get(), data_.get(), used_);
    data_ = std::move(bigger);
    capacity_ = want;
  }
  const ReadAt read_at = file.read_at != nullptr ? file.read_at : ::pread;
  std::size_t step = n;
  while (n > 0) {
    const std::size_t want = std::min(n, step);
    const ssize_t r = read_at(file.fd, data_.get() + used_, want, static_cast<off_t>(offset));
    if (r < 0 && errno == EINTR) continue;
    if (r < 0 && want > 1) {
      step = want / 2;
      continue;
    }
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

Stop read_chunk(const ChunkText& text, ChunkText::Load load, RecordCursor& cur,
                const NodeOutput& out, RecordError& error) {
  const bool cut = load == ChunkText::Load::read_error;
  const Stop stop = read_records(text.first(), text.last(), cut, cur, out, error);
  if (stop != Stop::text_end || !cut) return stop;
  error = read_failure(cur, text.error());
  return Stop::failed;
}

}  // namespace surfgen
