#include "terrain/node_records.h"

#include <gtest/gtest.h>

#include <cmath>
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
  std::FILE* f = copy.empty() ? std::fopen("/dev/null", "rb")
                              : fmemopen(copy.data(), copy.size(), "rb");
  if (f == nullptr) {
    ADD_FAILURE() << "cannot open the test text";
    return n;
  }
  n.ok = read_node_records(f, block_size, count, n.x.data(), n.y.data(), n.z.data(), n.error);
  n.consumed = std::ftell(f);
  std::fclose(f);
  return n;
}

// Tiny blocks put block boundaries inside numbers, separators and line ends.
constexpr std::size_t kBlockSizes[] = {1, 2, 3, 5, 7, 16, kTerrainBlockSize};

TEST(NodeRecords, FreeFormatRecordsReadAlikeWithEveryBlockSize) {
  const std::string text =
      "100.0,200.0,5.5\n"              // commas
      "1.0E2 2.0E2 5.5 7.0\n"          // exponent, trailing number ignored
      "  100.0\t200.0\n"               // a record split over two lines
      "\n"                             // an empty line inside the record
      "5.5\n"
      "1.5d2 , -2.5D-1 ,3e0\r\n"       // d and D exponents, blanks around commas, CRLF
      "-1.25e-3 +7 .5 8 9 10\n"        // the second node on a line is not read
      "123456.789,-0.0,1E1\r\n"
      "1 2\n"
      ",3\n"                           // a comma after a line end only separates
      "4 5 6"                          // last record without a line end
      "";
  const float expect[][3] = {
      {100.0f, 200.0f, 5.5f}, {100.0f, 200.0f, 5.5f}, {100.0f, 200.0f, 5.5f},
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

TEST(NodeRecords, RejectedFieldsNameTheLineRecordAndReason) {
  struct Case {
    std::string text;
    std::int64_t line, record;
    std::string reason;
  };
  const Case cases[] = {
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
  for (const Case& c : cases) {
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

}  // namespace
}  // namespace surfgen
