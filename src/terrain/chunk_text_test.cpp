#include "terrain/chunk_text.h"

#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits>
#include <string>

namespace surfgen {
namespace {

// The byte at which every read fails: a read whose range holds it fails as a whole, the way
// a file system may refuse a whole request over a bad block.
std::uint64_t fail_at = std::numeric_limits<std::uint64_t>::max();

ssize_t failing_read(int fd, void* buffer, std::size_t n, off_t offset) {
  const auto first = static_cast<std::uint64_t>(offset);
  if (first <= fail_at && fail_at - first < n) {
    errno = EIO;
    return -1;
  }
  return ::pread(fd, buffer, n, offset);
}

// At most 3 bytes a call, as a pipe-like file system might give them.
ssize_t short_read(int fd, void* buffer, std::size_t n, off_t offset) {
  return ::pread(fd, buffer, std::min<std::size_t>(n, 3), offset);
}

// Every other call interrupted by a signal before it reads anything (EINTR), the others
// reading at most 3 bytes.
ssize_t interrupted_read(int fd, void* buffer, std::size_t n, off_t offset) {
  static bool interrupt = false;
  interrupt = !interrupt;
  if (interrupt) {
    errno = EINTR;
    return -1;
  }
  return short_read(fd, buffer, n, offset);
}

class ChunkTextTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fd_ = memfd_create("roug.dat", 0);
    ASSERT_GE(fd_, 0);
    ASSERT_EQ(::write(fd_, kText.data(), kText.size()), static_cast<ssize_t>(kText.size()));
  }
  void TearDown() override {
    ::close(fd_);
    fail_at = std::numeric_limits<std::uint64_t>::max();
  }
  ChunkedFile file(std::size_t chunk_size, ReadAt read_at) const {
    return ChunkedFile{fd_, kText.size(), chunk_size, std::size_t{1} << 20, read_at};
  }

  const std::string kText = "1 2 3\n44 55\n66\n7 8 9 rest\n10 11 12";
  int fd_ = -1;
};

std::string text_of(const ChunkText& t) { return std::string(t.first(), t.last()); }

// Chunk c holds the lines that begin in it: from after the first line end at or after
// c * chunk_size - 1 to the first line end at or after (c + 1) * chunk_size - 1.
TEST_F(ChunkTextTest, ChunksHoldTheLinesThatBeginInThem) {
  for (std::size_t chunk_size : {std::size_t{1}, std::size_t{5}, std::size_t{13}, kText.size()}) {
    const ChunkedFile f = file(chunk_size, nullptr);
    std::string joined;
    for (std::uint64_t c = 0; c < f.chunks(); ++c) {
      ChunkText t;
      ASSERT_EQ(t.load(f, c), ChunkText::Load::ok);
      const std::string got = text_of(t);
      if (!got.empty()) {
        const std::size_t from = c == 0 ? 0 : kText.find('\n', c * chunk_size - 1) + 1;
        EXPECT_EQ(from, joined.size()) << "chunk size " << chunk_size << " chunk " << c;
      }
      joined += got;
      ChunkText in_pieces;
      ASSERT_EQ(in_pieces.load(file(chunk_size, short_read), c), ChunkText::Load::ok);
      EXPECT_EQ(text_of(in_pieces), got) << "read 3 bytes at a time, chunk " << c;
      ChunkText interrupted;
      ASSERT_EQ(interrupted.load(file(chunk_size, interrupted_read), c), ChunkText::Load::ok);
      EXPECT_EQ(text_of(interrupted), got) << "reads interrupted by signals, chunk " << c;
    }
    EXPECT_EQ(joined, kText) << "chunk size " << chunk_size;
  }
}

// A read that fails stops the chunk's text at the failed byte, however large the failed read
// was; a failure past the chunk's last line end is no failure of this chunk.
TEST_F(ChunkTextTest, ReadErrorStopsTheTextAtTheFailedByte) {
  for (std::size_t chunk_size : {std::size_t{1}, std::size_t{5}, std::size_t{13}, kText.size()}) {
    const ChunkedFile whole = file(chunk_size, nullptr);
    for (std::uint64_t c = 0; c < whole.chunks(); ++c) {
      ChunkText good;
      ASSERT_EQ(good.load(whole, c), ChunkText::Load::ok);
      const std::string want = text_of(good);
      const std::size_t lo = c == 0 ? 0 : c * chunk_size - 1;
      const std::size_t from = c == 0 ? 0 : kText.find('\n', lo) + 1;
      for (fail_at = 0; fail_at <= kText.size(); ++fail_at) {
        const std::string where = "chunk size " + std::to_string(chunk_size) + " chunk " +
                                  std::to_string(c) + " fail at " + std::to_string(fail_at);
        ChunkText t;
        const ChunkText::Load load = t.load(file(chunk_size, failing_read), c);
        if (want.empty()) {
          EXPECT_EQ(text_of(t), "") << where;
        } else if (fail_at < lo || fail_at >= from + want.size()) {
          EXPECT_EQ(load, ChunkText::Load::ok) << where;
          EXPECT_EQ(text_of(t), want) << where;
        } else if (fail_at < from) {  // before the chunk's first line: no line known to begin
          EXPECT_EQ(load, ChunkText::Load::read_error) << where;
          EXPECT_EQ(text_of(t), "") << where;
        } else {
          EXPECT_EQ(load, ChunkText::Load::read_error) << where;
          EXPECT_EQ(t.error(), EIO) << where;
          EXPECT_EQ(text_of(t), want.substr(0, fail_at - from)) << where;
        }
      }
    }
  }
}

// A line that runs on past the chunk's end by more than long_line bytes cannot be cut at (the
// look-ahead reads 64 KiB at a time, and the rule is checked before each).
TEST(ChunkText, LongLineIsReported) {
  const std::string line = "1 2 3" + std::string(70000, ' ') + "\n";
  const std::string text = line + "4 5 6\n";
  int fd = memfd_create("roug.dat", 0);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
  ChunkText t;
  EXPECT_EQ(t.load(ChunkedFile{fd, text.size(), 4, 4, nullptr}, 0), ChunkText::Load::long_line);
  EXPECT_EQ(t.load(ChunkedFile{fd, text.size(), 4, std::size_t{1} << 20, nullptr}, 0),
            ChunkText::Load::ok);
  EXPECT_EQ(std::string(t.first(), t.last()), line);
  ::close(fd);
}

// The records of a chunk whose text stops at a read error: running out of it is the failure,
// named at the record being read where the error happened.
TEST_F(ChunkTextTest, RecordsOfACutChunkEndInTheReadError) {
  const ChunkedFile f = file(kText.size(), failing_read);
  float x[4], y[4], z[4];
  const NodeOutput out{x, y, z, 4};
  struct Case {
    std::uint64_t fail_at;
    Stop stop;
    std::int64_t line, record;
  };
  for (const Case& c : {Case{8, Stop::failed, 2, 2}, Case{14, Stop::failed, 3, 2},
                        Case{15, Stop::failed, 4, 3}, Case{33, Stop::failed, 5, 4}}) {
    fail_at = c.fail_at;
    ChunkText t;
    const ChunkText::Load load = t.load(f, 0);
    RecordCursor cur;
    RecordError error;
    EXPECT_EQ(read_chunk(t, load, cur, out, error), c.stop) << c.fail_at;
    EXPECT_EQ(error.line, c.line) << c.fail_at;
    EXPECT_EQ(error.record, c.record) << c.fail_at;
    EXPECT_EQ(error.reason, "cannot read: " + std::string(std::strerror(EIO))) << c.fail_at;
  }
  fail_at = std::numeric_limits<std::uint64_t>::max();
  ChunkText t;
  RecordCursor cur;
  RecordError error;
  EXPECT_EQ(read_chunk(t, t.load(f, 0), cur, out, error), Stop::complete) << error.reason;
  EXPECT_EQ(z[3], 12.0f);
}

}  // namespace
}  // namespace surfgen
