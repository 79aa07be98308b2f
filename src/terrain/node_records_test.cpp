#include "terrain/node_records.h"

#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <bit>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <string>
#include <vector>

namespace surfgen {
namespace {

struct Nodes {
  std::vector<float> x, y, z;
  RecordError error;
  bool ok = false;
  long consumed = 0;  // bytes the reader took from the file
};

Nodes read_text(const std::string& text, std::int64_t count, std::size_t block_size) {
  Nodes n;
  n.x.assign(static_cast<std::size_t>(count), -1.0f);
  n.y = n.x;
  n.z = n.x;
  std::string copy = text;
  std::FILE* f =
      copy.empty() ? std::fopen("/dev/null", "rb") : fmemopen(copy.data(), copy.size(), "rb");
  if (f == nullptr) {
    ADD_FAILURE() << "cannot open the test text";
    return n;
  }
  n.ok = read_node_records(f, block_size, count, n.x.data(), n.y.data(), n.z.data(), n.error);
  n.consumed = std::ftell(f);
  std::fclose(f);
  return n;
}

// The same text read from a file by the chunked reader.
Nodes read_chunked(const std::string& text, std::int64_t count, const ReadPlan& plan) {
  Nodes n;
  n.x.assign(static_cast<std::size_t>(count), -1.0f);
  n.y = n.x;
  n.z = n.x;
  int fd = memfd_create("roug.dat", 0);
  if (fd < 0 || ::write(fd, text.data(), text.size()) != static_cast<ssize_t>(text.size())) {
    ADD_FAILURE() << "cannot write the test file";
    return n;
  }
  n.ok = read_node_records(fd, plan, count, n.x.data(), n.y.data(), n.z.data(), n.error);
  ::close(fd);
  return n;
}

void expect_same_nodes(const Nodes& got, const Nodes& want, const std::string& where) {
  ASSERT_EQ(got.ok, want.ok) << where << ": " << got.error.reason;
  EXPECT_EQ(got.error.line, want.error.line) << where;
  EXPECT_EQ(got.error.record, want.error.record) << where;
  EXPECT_EQ(got.error.reason, want.error.reason) << where;
  for (std::size_t k = 0; k < want.x.size(); ++k) {
    if (!want.ok) break;  // values before a failure are not part of the contract
    EXPECT_EQ(std::bit_cast<std::uint32_t>(got.x[k]), std::bit_cast<std::uint32_t>(want.x[k]))
        << where << " x " << k;
    EXPECT_EQ(std::bit_cast<std::uint32_t>(got.y[k]), std::bit_cast<std::uint32_t>(want.y[k]))
        << where << " y " << k;
    EXPECT_EQ(std::bit_cast<std::uint32_t>(got.z[k]), std::bit_cast<std::uint32_t>(want.z[k]))
        << where << " z " << k;
  }
}

// Tiny blocks put block boundaries inside numbers, separators and line ends.
constexpr std::size_t kBlockSizes[] = {1, 2, 3, 5, 7, 16, kTerrainBlockSize};

TEST(NodeRecords, FreeFormatRecordsReadAlikeWithEveryBlockSize) {
  const std::string text =
      "100.0,200.0,5.5\n"      // commas
      "1.0E2 2.0E2 5.5 7.0\n"  // exponent, trailing number ignored
      "  100.0\t200.0\n"       // a record split over two lines
      "\n"                     // an empty line inside the record
      "5.5\n"
      "1.5d2 , -2.5D-1 ,3e0\r\n"  // d and D exponents, blanks around commas, CRLF
      "-1.25e-3 +7 .5 8 9 10\n"   // the second node on a line is not read
      "123456.789,-0.0,1E1\r\n"
      "1 2\n"
      ",3\n"   // a comma after a line end only separates
      "4 5 6"  // last record without a line end
      "";
  const float expect[][3] = {
      {100.0f, 200.0f, 5.5f}, {100.0f, 200.0f, 5.5f},  {100.0f, 200.0f, 5.5f},
      {150.0f, -0.25f, 3.0f}, {-1.25e-3f, 7.0f, 0.5f}, {123456.789f, -0.0f, 10.0f},
      {1.0f, 2.0f, 3.0f},     {4.0f, 5.0f, 6.0f},
  };
  constexpr std::int64_t count = std::size(expect);
  for (std::size_t block : kBlockSizes) {
    Nodes n = read_text(text, count, block);
    ASSERT_TRUE(n.ok) << "block " << block << ": " << n.error.reason;
    for (std::int64_t k = 0; k < count; ++k) {
      auto u = static_cast<std::size_t>(k);
      EXPECT_EQ(n.x[u], expect[k][0]) << "block " << block << " record " << k + 1;
      EXPECT_EQ(n.y[u], expect[k][1]) << "block " << block << " record " << k + 1;
      EXPECT_EQ(n.z[u], expect[k][2]) << "block " << block << " record " << k + 1;
    }
    EXPECT_TRUE(std::signbit(n.y[5]));
  }
}

TEST(NodeRecords, LinesAfterTheLastRecordAreNeverRead) {
  for (std::size_t block : kBlockSizes) {
    Nodes n = read_text("1 2 3 junk\n4 5 6\nnot a record, 3*1.0 / ,,\n", 2, block);
    EXPECT_TRUE(n.ok) << n.error.reason;
    EXPECT_EQ(n.z[1], 6.0f);
  }
  // With one-byte blocks nothing is taken beyond the last record's line, not even its end.
  const std::string last_line_open = "1 2 3\n4 5 6 rest\n";
  Nodes n = read_text(last_line_open + "more\n", 2, 1);
  EXPECT_TRUE(n.ok) << n.error.reason;
  EXPECT_LT(n.consumed, static_cast<long>(last_line_open.size()));
}

struct Rejected {
  std::string text;
  std::int64_t line, record;
  std::string reason;
};

std::vector<Rejected> rejected_texts() {
  return {
      {"", 1, 1, "unexpected end of file"},
      {"1 2 3\n4 5\n", 3, 2, "unexpected end of file"},
      {"1 2 3\n4 5", 2, 2, "unexpected end of file"},
      {"1 2 3", 1, 2, "unexpected end of file"},
      {"1 2 3\n4 1.0x 6\n", 2, 2, "'1.0x' is not a number"},
      {"1 2 3\nabc 2 3\n", 2, 2, "'abc' is not a number"},
      {"1 2 3\n\n1 2 1.5e\n", 3, 2, "'1.5e' is not a number"},
      {"3*1.0 2 3\n", 1, 1, "repeat count '3*1.0' is not accepted"},
      {"1,,2,3\n", 1, 1, "null value (empty field) is not accepted"},
      {"1 2 3\n ,1,2,3\n", 2, 2, "null value (empty field) is not accepted"},
      {"1,\n,2,3\n", 2, 1, "null value (empty field) is not accepted"},
      {"1 2 / 3\n", 1, 1, "'/' ends the record before its third number"},
      {"1 2/\n3\n", 1, 1, "'/' ends the record before its third number"},
      {"1 2 3\n1 -1e39 3\n", 2, 2, "'-1e39' is too large for a single-precision real"},
      // Numbers that are not finite would reach the output files as "NaN".
      {"1 2 nan\n", 1, 1, "'nan' is not a finite number"},
      {"1 2 3\n-Inf 2 3\n", 2, 2, "'-Inf' is not a finite number"},
      {"1 INFINITY 3\n", 1, 1, "'INFINITY' is not a finite number"},
      // A field without an end (a file of NUL bytes, a device) is refused, not buffered.
      {"1 2 3\n" + std::string(5000, '\0'), 2, 2,
       "field too long (over 4096 characters): '" + std::string(40, '\0') + "...'"},
      {"1 2 " + std::string(4097, '7') + " \n", 1, 1,
       "field too long (over 4096 characters): '" + std::string(40, '7') + "...'"},
  };
}

TEST(NodeRecords, RejectedFieldsNameTheLineRecordAndReason) {
  for (const Rejected& c : rejected_texts()) {
    for (std::size_t block : {std::size_t{1}, std::size_t{4}, kTerrainBlockSize}) {
      Nodes n = read_text(c.text, 2, block);
      EXPECT_FALSE(n.ok) << c.text;
      EXPECT_EQ(n.error.line, c.line) << c.text;
      EXPECT_EQ(n.error.record, c.record) << c.text;
      EXPECT_EQ(n.error.reason, c.reason) << c.text;
    }
  }
}

TEST(NodeRecords, LongestFieldIsStillANumber) {
  const std::string digits = "0." + std::string(4094, '0');  // 4096 characters
  for (std::size_t block : {std::size_t{1}, std::size_t{64}, kTerrainBlockSize}) {
    Nodes n = read_text("1 2 " + digits + "\n", 1, block);
    EXPECT_TRUE(n.ok) << n.error.reason;
    EXPECT_EQ(n.z[0], 0.0f);
  }
}

TEST(NodeRecords, RefusedReadBufferIsReportedAsRefusedMemory) {
  Nodes n = read_text("1 2 3\n", 1, std::size_t{1} << 62);
  EXPECT_FALSE(n.ok);
  EXPECT_TRUE(n.error.out_of_memory);
}

// Texts whose records run over lines, with CRLF, commas carried over a line end, D exponents
// and numbers that any split point may cut.
const std::pair<std::string, std::int64_t> kChunkTexts[] = {
    {"100.0,200.0,5.5\n1.0E2 2.0E2 5.5 7.0\n  100.0\t200.0\n\n5.5\n1.5d2 , -2.5D-1 ,3e0\r\n"
     "-1.25e-3 +7 .5 8 9 10\n123456.789,-0.0,1E1\r\n1 2\n,3\n4 5 6",
     8},
    {"1\r\n2\r\n3\r\n4,\r\n5,\r\n6\r\n\r\n\r\n0.7D+01 0.8D+01\r\n0.9D+01 junk, / ,,\r\n"
     "10 11 12 13\r\n",
     4},
};

// Every split point of the text, one thread after another and at once: the same nodes as one
// chunk gives.
TEST(NodeRecords, ChunksSplitAnywhereReadAsOneChunk) {
  for (const auto& [text, count] : kChunkTexts) {
    Nodes whole =
        read_chunked(text, count, ReadPlan{1, std::size_t{1} << 20, std::size_t{1} << 20});
    ASSERT_TRUE(whole.ok) << whole.error.reason;
    expect_same_nodes(read_text(text, count, kTerrainBlockSize), whole, "stream");
    for (std::size_t chunk = 1; chunk <= text.size() + 1; ++chunk) {
      for (int threads : {1, 3}) {
        expect_same_nodes(read_chunked(text, count, ReadPlan{threads, chunk, std::size_t{1} << 20}),
                          whole,
                          "chunk " + std::to_string(chunk) + " threads " + std::to_string(threads));
      }
    }
  }
}

// A failure anywhere, and running out of text, is reported as the stream reports it, for any
// split and any thread count: the first failure in the file, not the first a thread met.
TEST(NodeRecords, ChunkedFailuresMatchTheStream) {
  std::vector<Rejected> texts = rejected_texts();
  // Failures late in a longer file, with good chunks before them and bad ones after.
  std::string good;
  for (int k = 0; k < 40; ++k) good += std::to_string(k) + ".5 2\r\n3e1\n";
  texts.push_back({good + "1 2 x\n" + good + "1 2 y\n", 0, 0, ""});
  texts.push_back({good + "1,\n,2 3\n" + good, 0, 0, ""});
  texts.push_back({good + good.substr(0, 20), 0, 0, ""});
  for (const Rejected& c : texts) {
    const std::int64_t count = 90;
    Nodes stream = read_text(c.text, count, kTerrainBlockSize);
    ASSERT_FALSE(stream.ok);
    for (std::size_t chunk : {std::size_t{1}, std::size_t{2}, std::size_t{3}, std::size_t{7},
                              std::size_t{64}, std::size_t{1} << 20}) {
      for (int threads : {1, 2, 3, 16}) {
        expect_same_nodes(
            read_chunked(c.text, count, ReadPlan{threads, chunk, std::size_t{1} << 20}), stream,
            c.text.substr(0, 30) + " chunk " + std::to_string(chunk) + " threads " +
                std::to_string(threads));
      }
    }
  }
}

// A line too long to cut at sends the file to the stream reader: still the same nodes.
TEST(NodeRecords, LongLinesAreReadAsOneStream) {
  const std::string text =
      "1 2 3 " + std::string(300, 'c') + "\n4 5 6\n7 8\n9 " + std::string(300, ' ') + "\n";
  for (int threads : {1, 4}) {
    Nodes n = read_chunked(text, 3, ReadPlan{threads, 16, 32});
    expect_same_nodes(n, read_text(text, 3, kTerrainBlockSize),
                      "threads " + std::to_string(threads));
    Nodes short_of = read_chunked(text, 4, ReadPlan{threads, 16, 32});
    expect_same_nodes(short_of, read_text(text, 4, kTerrainBlockSize),
                      "threads " + std::to_string(threads));
  }
}

// The shift to the centre is applied once to every x and y on every path: one chunk, chunks at
// once (read as guessed or read again), and the stream that a long line falls back to.
TEST(NodeRecords, EveryPathShiftsXAndYAlike) {
  std::vector<std::pair<std::string, std::int64_t>> texts(std::begin(kChunkTexts),
                                                          std::end(kChunkTexts));
  std::string long_first = texts[0].first;  // a line end only past the reader's look-ahead
  long_first.insert(long_first.find('\n'), std::string(70000, ' '));
  texts.emplace_back(long_first, texts[0].second);
  for (const auto& [text, count] : texts) {
    Nodes want = read_text(text, count, kTerrainBlockSize);
    ASSERT_TRUE(want.ok);
    for (std::size_t k = 0; k < want.x.size(); ++k) {
      want.x[k] = want.x[k] - 352000.5f;
      want.y[k] = want.y[k] - -3.25f;
    }
    for (std::size_t chunk : {std::size_t{3}, std::size_t{11}, std::size_t{1} << 20}) {
      for (std::size_t long_line : {std::size_t{4}, std::size_t{1} << 20}) {
        for (int threads : {1, 3}) {
          expect_same_nodes(
              read_chunked(text, count, ReadPlan{threads, chunk, long_line, 352000.5f, -3.25f}),
              want,
              "chunk " + std::to_string(chunk) + " long line " + std::to_string(long_line) +
                  " threads " + std::to_string(threads));
        }
      }
    }
  }
}

// The byte at which every read of the chunked reader fails (a read whose range holds it fails
// as a whole).
std::uint64_t failing_byte = 0;

ssize_t read_failing_at_byte(int fd, void* buffer, std::size_t n, off_t offset) {
  const auto first = static_cast<std::uint64_t>(offset);
  if (first <= failing_byte && failing_byte - first < n) {
    errno = EIO;
    return -1;
  }
  return ::pread(fd, buffer, n, offset);
}

// A read error at a fixed byte names the same record for every thread count and chunk size:
// the record being read where it happened, as a one-thread run (one chunk of 1 MiB) names it.
TEST(NodeRecords, ReadErrorNamesTheSameRecordForEveryThreadCount) {
  std::string text;
  for (int k = 0; k < 40; ++k) {
    text += std::to_string(k) + ".5 2\r\n3e1\n1,\n2 3\n4 5 6 junk\n";
  }
  const std::int64_t count = 120;
  const std::string eio = std::string("cannot read: ") + std::strerror(EIO);
  for (failing_byte = 0; failing_byte <= text.size(); failing_byte += 4) {
    ReadPlan one;
    one.read_at = read_failing_at_byte;
    const Nodes want = read_chunked(text, count, one);
    if (failing_byte + 6 < text.size()) {  // before the last record's end: a failure
      ASSERT_FALSE(want.ok) << failing_byte;
      ASSERT_EQ(want.error.reason, eio) << failing_byte;
    }
    for (std::size_t chunk : {std::size_t{5}, std::size_t{64}, std::size_t{256}}) {
      for (int threads : {1, 16}) {
        expect_same_nodes(read_chunked(text, count,
                                       ReadPlan{threads, chunk, std::size_t{1} << 20, 0.0f, 0.0f,
                                                read_failing_at_byte}),
                          want,
                          "fail at " + std::to_string(failing_byte) + " chunk " +
                              std::to_string(chunk) + " threads " + std::to_string(threads));
      }
    }
  }
}

}  // namespace
}  // namespace surfgen
