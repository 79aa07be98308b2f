#include "terrain/node_records.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <new>

#include "support/parallel.h"
#include "terrain/chunk_order.h"

namespace surfgen {
namespace {

// One chunk after another on the calling thread, each read from where the last one ended.
ChunkedRead read_chunks_in_turn(const ChunkedFile& file, const NodeOutput& out,
                                RecordError& error) {
  ChunkText text;
  RecordCursor cur;
  for (std::uint64_t c = 0, chunks = file.chunks(); c < chunks && cur.record < out.count; ++c) {
    const ChunkText::Load load = text.load(file, c);
    if (load == ChunkText::Load::long_line) return ChunkedRead::stream;
    if (read_chunk(text, load, cur, out, error) == Stop::failed) return ChunkedRead::failed;
  }
  if (cur.record < out.count) {
    error = end_of_file(cur);
    return ChunkedRead::failed;
  }
  return ChunkedRead::done;
}

ChunkedRead read_chunks_at_once(const ChunkedFile& file, int threads, const NodeOutput& out,
                                RecordError& error) {
  ChunkOrder order(file, threads, out);
  run_on_threads(threads, [&](int t) { order.work(t); });
  return order.finish(error);
}

// Not a regular file, or a line too long to cut the file at: the file read as one stream.
bool read_whole_stream(int fd, const NodeOutput& out, RecordError& error) {
  int copy = ::dup(fd);
  std::FILE* f = copy < 0 ? nullptr : ::fdopen(copy, "rb");
  if (f == nullptr) {
    const int e = errno;
    if (copy >= 0) ::close(copy);
    error = read_failure(RecordCursor{}, e);
    return false;
  }
  std::setvbuf(f, nullptr, _IONBF, 0);
  ::lseek(copy, 0, SEEK_SET);
  const bool ok = read_record_stream(f, kTerrainBlockSize, out, error);
  std::fclose(f);
  return ok;
}

bool read_file(int fd, const ReadPlan& plan, const NodeOutput& out, RecordError& error) {
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || plan.chunk_size == 0) {
    return read_whole_stream(fd, out, error);
  }
  const ChunkedFile file{fd, static_cast<std::uint64_t>(st.st_size), plan.chunk_size,
                         plan.long_line, plan.read_at};
  const ChunkedRead read = plan.threads > 1 && file.chunks() > 1
                               ? read_chunks_at_once(file, plan.threads, out, error)
                               : read_chunks_in_turn(file, out, error);
  if (read == ChunkedRead::stream) return read_whole_stream(fd, out, error);
  return read == ChunkedRead::done;
}

// Memory refused anywhere in the reader (in a worker too: the other workers are told to end)
// arrives here as std::bad_alloc. The reason is short enough to need no memory of its own.
RecordError memory_refused() { return RecordError{1, 1, "memory refused", true}; }

}  // namespace

void release_reader_buffers(int threads) { ChunkOrder::release_buffers(threads); }

bool read_node_records(int fd, const ReadPlan& plan, std::int64_t count, float* x, float* y,
                       float* z, RecordError& error) {
  try {
    return read_file(fd, plan, NodeOutput{x, y, z, count, plan.x_shift, plan.y_shift}, error);
  } catch (const std::bad_alloc&) {
    error = memory_refused();
    return false;
  }
}

bool read_node_records(std::FILE* file, std::size_t block_size, std::int64_t count, float* x,
                       float* y, float* z, RecordError& error) {
  try {
    return read_record_stream(file, block_size, NodeOutput{x, y, z, count}, error);
  } catch (const std::bad_alloc&) {
    error = memory_refused();
    return false;
  }
}

}  // namespace surfgen
