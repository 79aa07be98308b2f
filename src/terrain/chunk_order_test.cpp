#include "terrain/chunk_order.h"

#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <new>
#include <string>
#include <vector>

#include "support/parallel.h"

namespace surfgen {
namespace {

struct Read {
  ChunkedRead how = ChunkedRead::failed;
  RecordError error;
  std::vector<float> x, y, z;
};

// text read by ChunkOrder on threads workers, in chunks of chunk_size bytes.
Read read_in_order(const std::string& text, std::int64_t count, std::size_t chunk_size, int threads,
                   ReadAt read_at = nullptr) {
  Read r;
  r.x.assign(static_cast<std::size_t>(count), -1.0f);
  r.y = r.z = r.x;
  int fd = memfd_create("roug.dat", 0);
  if (fd < 0 || ::write(fd, text.data(), text.size()) != static_cast<ssize_t>(text.size())) {
    ADD_FAILURE() << "cannot write the test file";
    return r;
  }
  const ChunkedFile file{fd, text.size(), chunk_size, std::size_t{1} << 20, read_at};
  ChunkOrder order(file, threads, NodeOutput{r.x.data(), r.y.data(), r.z.data(), count});
  try {
    run_on_threads(threads, [&](int t) { order.work(t); });
    r.how = order.finish(r.error);
  } catch (...) {
    ::close(fd);
    throw;
  }
  ::close(fd);
  return r;
}

// The shortest records there are, "d d d\n": a guess must have room for one per 6 bytes of
// its chunk, or the records past its room would be lost and the later chunks misplaced.
TEST(ChunkOrder, GuessesHoldTheShortestRecords) {
  constexpr std::int64_t count = 3000;
  std::string text;
  for (std::int64_t k = 0; k < count; ++k) {
    for (std::int64_t d : {k % 10, k / 10 % 10, k / 100 % 10}) {
      text += static_cast<char>('0' + d);
      text += ' ';
    }
    text.back() = '\n';
  }
  for (std::size_t chunk : {std::size_t{6}, std::size_t{61}, std::size_t{600}, std::size_t{6000}}) {
    for (int threads : {2, 3, 16}) {
      const std::string where =
          "chunk " + std::to_string(chunk) + " threads " + std::to_string(threads);
      Read r = read_in_order(text, count, chunk, threads);
      ASSERT_EQ(r.how, ChunkedRead::done) << where << ": " << r.error.reason;
      for (std::int64_t k = 0; k < count; ++k) {
        const auto u = static_cast<std::size_t>(k);
        ASSERT_EQ(r.x[u], static_cast<float>(k % 10)) << where << " record " << k + 1;
        ASSERT_EQ(r.y[u], static_cast<float>(k / 10 % 10)) << where << " record " << k + 1;
        ASSERT_EQ(r.z[u], static_cast<float>(k / 100 % 10)) << where << " record " << k + 1;
      }
    }
  }
}

// A chunk whose guess fails on the line after the last record fails nothing: that line is not
// part of the file's records. With every chunk size, the guess starts at each line.
TEST(ChunkOrder, FailureGuessedPastTheLastRecordIsNone) {
  const std::string text = "1 2 3 aaaaaaaaaa\n4 5 6\nx\n";
  for (std::size_t chunk = 1; chunk <= text.size() + 1; ++chunk) {
    for (int threads : {2, 3}) {
      Read r = read_in_order(text, 2, chunk, threads);
      const std::string where =
          "chunk " + std::to_string(chunk) + " threads " + std::to_string(threads);
      ASSERT_EQ(r.how, ChunkedRead::done) << where << ": " << r.error.reason;
      EXPECT_EQ(r.x[1], 4.0f) << where;
      EXPECT_EQ(r.z[1], 6.0f) << where;
    }
  }
}

// Memory refused while one worker reads its chunk (here: the read of every chunk from byte
// 3000 on) ends every worker, those waiting for that chunk's place included, and reaches the
// caller.
ssize_t refusing_read(int fd, void* buffer, std::size_t n, off_t offset) {
  if (offset >= 3000) throw std::bad_alloc();
  return ::pread(fd, buffer, n, offset);
}

TEST(ChunkOrder, RefusedMemoryEndsEveryWorker) {
  std::string text;
  for (int k = 0; k < 1000; ++k) text += std::to_string(k) + " 2 3\n";
  for (std::size_t chunk : {std::size_t{7}, std::size_t{64}, std::size_t{1000}}) {
    for (int threads : {2, 3, 16}) {
      EXPECT_THROW(read_in_order(text, 1000, chunk, threads, refusing_read), std::bad_alloc)
          << "chunk " << chunk << " threads " << threads;
    }
  }
}

}  // namespace
}  // namespace surfgen
