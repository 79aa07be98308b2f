#include "terrain/record_grammar.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace surfgen {
namespace {

// A stream over text whose reads fail with EIO once they reach byte fail_at.
struct FailingText {
  std::string text;
  std::size_t fail_at;
  std::size_t pos = 0;
};

ssize_t read_failing(void* cookie, char* buffer, std::size_t size) {
  auto& f = *static_cast<FailingText*>(cookie);
  if (f.pos >= f.fail_at) {
    errno = EIO;
    return -1;
  }
  const std::size_t n = std::min({size, f.fail_at - f.pos, f.text.size() - f.pos});
  std::memcpy(buffer, f.text.data() + f.pos, n);
  f.pos += n;
  return static_cast<ssize_t>(n);
}

struct Streamed {
  bool ok = false;
  RecordError error;
  std::vector<float> x, y, z;
};

Streamed stream(FailingText source, std::int64_t count, std::size_t block_size) {
  Streamed s;
  s.x.assign(static_cast<std::size_t>(count), -1.0f);
  s.y = s.z = s.x;
  std::FILE* f = fopencookie(&source, "rb", cookie_io_functions_t{read_failing, {}, {}, {}});
  if (f == nullptr) {
    ADD_FAILURE() << "cannot open the test stream";
    return s;
  }
  s.ok = read_record_stream(f, block_size, NodeOutput{s.x.data(), s.y.data(), s.z.data(), count},
                            s.error);
  std::fclose(f);
  return s;
}

struct FailureAt {
  std::size_t fail_at;
  std::int64_t line, record;  // 0: no failure
};

// A read error is not the end of the file: it is reported as such, at the record being read
// where it happened; a number that reaches the failed byte may go on past it, so it does not
// complete a record. Records complete before it are a success.
TEST(RecordGrammar, ReadErrorNamesTheRecordBeingRead) {
  const std::string text = "10 20 30\n40,50\n60\n70 80 90 rest\n";
  const FailureAt cases[] = {
      {0, 1, 1},  {4, 1, 1},  {7, 1, 1},   // inside "30"
      {8, 1, 1},                           // right after "30": it may go on
      {9, 2, 2},  {14, 2, 2}, {15, 3, 2},  // "40,50\n" read, "60" not yet
      {17, 3, 2},                          // right after "60"
      {18, 4, 3}, {26, 4, 3},              // right after "90"
      {27, 0, 0}, {31, 0, 0},              // in the rest of the last record's line
  };
  for (const FailureAt& c : cases) {
    for (std::size_t block : {std::size_t{1}, std::size_t{4}, kTerrainBlockSize}) {
      const std::string where =
          "fail at " + std::to_string(c.fail_at) + " block " + std::to_string(block);
      Streamed s = stream(FailingText{text, c.fail_at}, 3, block);
      if (c.record == 0) {
        EXPECT_TRUE(s.ok) << where << ": " << s.error.reason;
        EXPECT_EQ(s.z[2], 90.0f) << where;
        continue;
      }
      EXPECT_FALSE(s.ok) << where;
      EXPECT_EQ(s.error.line, c.line) << where;
      EXPECT_EQ(s.error.record, c.record) << where;
      EXPECT_EQ(s.error.reason, "cannot read: " + std::string(std::strerror(EIO))) << where;
    }
  }
}

// Nothing past the last record's third number is read, not even the rest of its line, with
// blocks of every size that does not take the whole text at once: the one-line quick reading
// and the field-by-field reading alike.
TEST(RecordGrammar, NothingIsReadPastTheLastRecord) {
  const std::string head = "1 2 3\n4 5 6";
  const std::string text = head + std::string(300, ' ') + "x\nmore\n";
  const std::size_t line_end = text.find('\n', head.size());
  for (std::size_t block : {1, 2, 3, 7, 16, 64, 128}) {
    std::vector<char> copy(text.begin(), text.end());
    std::FILE* f = fmemopen(copy.data(), copy.size(), "rb");
    ASSERT_NE(f, nullptr);
    float x[2], y[2], z[2];
    RecordError error;
    EXPECT_TRUE(read_record_stream(f, block, NodeOutput{x, y, z, 2}, error)) << error.reason;
    EXPECT_LT(std::ftell(f), static_cast<long>(line_end)) << "block " << block;
    EXPECT_EQ(z[1], 6.0f);
    std::fclose(f);
  }
}

// Text in memory: a record left open where the text ends is carried by the cursor into the
// next stretch, shifted like every other.
TEST(RecordGrammar, OpenRecordCarriesOverIntoTheNextText) {
  float x[2] = {}, y[2] = {}, z[2] = {};
  const NodeOutput out{x, y, z, 2, 100.0f, 10.0f};
  RecordCursor cur;
  RecordError error;
  const std::string first = "101 12 3\n104,\n";
  const std::string second = "15\n6\n";
  EXPECT_EQ(read_records(first.data(), first.data() + first.size(), false, cur, out, error),
            Stop::text_end);
  EXPECT_EQ(cur.record, 1);
  EXPECT_EQ(cur.have, 1);
  EXPECT_TRUE(cur.comma);
  EXPECT_EQ(cur.line, 3);
  EXPECT_EQ(read_records(second.data(), second.data() + second.size(), false, cur, out, error),
            Stop::complete);
  const float want[2][3] = {{1.0f, 2.0f, 3.0f}, {4.0f, 5.0f, 6.0f}};
  for (int k = 0; k < 2; ++k) {
    EXPECT_EQ(x[k], want[k][0]);
    EXPECT_EQ(y[k], want[k][1]);
    EXPECT_EQ(z[k], want[k][2]);
  }
}

}  // namespace
}  // namespace surfgen
