/*
 * Checks the terrain writer against the record reader and against text built in the test, and the
 * position check against coordinates too fine for float. The first two tests go through real files
 * in a scratch directory, so they also see the file mode, the replacement and leftover
 * temporaries. The third collects the records from a sink in memory while SURFGEN_THREADS changes.
 * Results are compared by bit pattern or exact bytes, since a tolerance would hide a number that
 * does not read back as the same float.
 */
#include "import/height_grid.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <bit>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <random>

#include "case_runner.h"
#include "terrain/node_records.h"

namespace surfgen::import {
namespace {

namespace fs = std::filesystem;

std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

TEST(WriteHeightGrid, RecordsReadBackBitExactInSurfgensOrder) {
  HeightGrid g;
  // These positions do not grow: the writer takes them as given, and order plays no part in this
  // test. 123456789.0 has no float of its own (floats are 8 apart there), so the comparison below
  // has to narrow the double first.
  g.x = {741407.25, 741481.75, 1e-3, 123456789.0};
  g.y = {-4048056.25, 4.5e6, 7.0};
  std::mt19937 rng(7);
  std::uniform_int_distribution<std::uint32_t> bits;
  for (int k = 0; k < 12; ++k) {
    float v = 0.0f;
    // Random bits can spell NaN or infinity, so draw again until the height is finite.
    do v = std::bit_cast<float>(bits(rng));
    while (!std::isfinite(v));
    g.z.push_back(v);
  }
  g.z[1] = kMissing;
  g.z[2] = 1.0e-45f;  // the smallest subnormal
  // Equal to +0.0 under ==, so a lost sign would show only in the bit comparison below.
  g.z[3] = -0.0f;
  e2e::ScratchDir dir;
  const fs::path path = dir.path() / "roug.dat";
  ASSERT_TRUE(write_height_grid(path, g).is_ok());

  std::FILE* f = std::fopen(path.c_str(), "r");
  ASSERT_NE(f, nullptr);
  std::vector<float> x(12), y(12), z(12);
  RecordError error;
  ASSERT_TRUE(read_node_records(f, kTerrainBlockSize, 12, x.data(), y.data(), z.data(), error))
      << error.reason;
  std::fclose(f);
  for (int k = 0; k < 12; ++k) {
    // Record k holds node i = k % 4, j = k / 4: record 5, for example, is x[1], y[1].
    EXPECT_EQ(std::bit_cast<std::uint32_t>(x[k]), std::bit_cast<std::uint32_t>(float(g.x[k % 4])))
        << k;
    EXPECT_EQ(std::bit_cast<std::uint32_t>(y[k]), std::bit_cast<std::uint32_t>(float(g.y[k / 4])))
        << k;
    EXPECT_EQ(std::bit_cast<std::uint32_t>(z[k]), std::bit_cast<std::uint32_t>(g.z[k])) << k;
  }
  const std::string text = slurp(path);
  char first_z[32];
  const std::string z0(first_z, std::to_chars(first_z, first_z + 32, g.z[0]).ptr);
  // The first two lines, up to and including the second newline. Floats near 4048056 lie 0.25
  // apart, so one decimal is enough to pick out -4048056.25 and the shortest form is -4048056.2.
  EXPECT_EQ(text.substr(0, text.find('\n', text.find('\n') + 1) + 1),
            "741407.25 -4048056.2 " + z0 + "\n741481.75 -4048056.2 -999.0\n");
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 12);
  for (const auto& entry : fs::directory_iterator(dir.path())) {
    EXPECT_EQ(entry.path().filename(), "roug.dat") << "a temporary was left behind";
  }
}

TEST(WriteHeightGrid, KeepsTheOldFileAndItsModeUntilTheNewOneIsWhole) {
  e2e::ScratchDir dir;
  const fs::path path = dir.path() / "roug.dat";
  { std::ofstream(path) << "old\n"; }
  ::chmod(path.c_str(), 0640);
  HeightGrid g{{1.0, 2.0}, {3.0}, {5.5f, 6.5f}, 0};
  ASSERT_TRUE(write_height_grid(path, g).is_ok());
  EXPECT_EQ(slurp(path), "1 3 5.5\n2 3 6.5\n");
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  // The new file takes over the mode of the one it replaces instead of the default for new files.
  EXPECT_EQ(st.st_mode & 0777, 0640u);

  // A target that cannot be replaced: the report names it and nothing is left over.
  const fs::path blocked = dir.path() / "sub";
  // A directory that is not empty stands where the file should go, so a rename onto it fails
  // whatever user runs the test.
  fs::create_directories(blocked / "roug.dat" / "inside");
  Status s = write_height_grid(blocked / "roug.dat", g);
  ASSERT_FALSE(s.is_ok());
  EXPECT_NE(s.report().find("sub/roug.dat: cannot replace"), std::string::npos) << s.report();
  EXPECT_EQ(std::distance(fs::directory_iterator(blocked), fs::directory_iterator()), 1);
}

// Rows formatted on several threads come out as one thread writes them, record by record, in
// order, across the blocks the rows are cut into.
TEST(WriteHeightRecords, SameBytesForEveryThreadCount) {
  HeightGrid g;
  g.x = {500000.25, 500010.5};
  for (int j = 0; j < 40000; ++j) g.y.push_back(4100000.0 + 10.0 * j);  // three blocks of rows
  for (int j = 0; j < 40000; ++j) {
    // g.missing stays 0 here: the text -999.0 has to come from the height itself, not from the
    // count.
    g.z.push_back(j % 7 == 0 ? kMissing : 100.0f + 0.001f * float(j));
    // At j = 1998 this gives -999, the missing height, so that record too must read -999.0 and not
    // the shortest form, -999.
    g.z.push_back(-0.5f * float(j));
  }
  std::string want;
  for (std::size_t j = 0; j < g.y.size(); ++j) {
    for (std::size_t i = 0; i < 2; ++i) {
      // Room for three numbers of at most 32 characters and three separators, 99 in all.
      char buf[100];
      char* p = std::to_chars(buf, buf + 32, float(g.x[i])).ptr;
      *p++ = ' ';
      p = std::to_chars(p, p + 32, float(g.y[j])).ptr;
      *p++ = ' ';
      const float z = g.z[j * 2 + i];
      if (z == kMissing) {
        p = std::copy_n("-999.0", 6, p);
      } else {
        p = std::to_chars(p, p + 32, z).ptr;
      }
      *p++ = '\n';
      want.append(buf, p);
    }
  }
  // One thread, as many threads as blocks, and more threads than blocks.
  for (const char* threads : {"1", "3", "16"}) {
    SCOPED_TRACE(threads);
    ::setenv("SURFGEN_THREADS", threads, 1);
    std::string got;
    double last = 0.0;
    ASSERT_TRUE(write_height_records(
                    g,
                    [&got](std::string_view bytes) {
                      // Appending in call order means that blocks handed over out of turn would
                      // change the text.
                      got.append(bytes);
                      return true;
                    },
                    [&last](double done) { last = done; })
                    .is_ok());
    // Not EXPECT_EQ, which would print both texts of 80000 records on a mismatch.
    EXPECT_TRUE(got == want);
    EXPECT_EQ(last, 1.0);
  }
  ::unsetenv("SURFGEN_THREADS");
}

TEST(CheckPositions, RefusesNodesThatFloatCannotTellApart) {
  // Between 2^21 and 2^22 floats are 0.25 apart, so these two are neighbours and still distinct.
  HeightGrid ok{{4052000.0, 4052000.25}, {1.0, 2.0}, {}, 0};
  EXPECT_TRUE(check_positions(ok).is_ok());
  // 4052000.1 rounds to the float 4052000.0, which ties with its neighbour. The report shows the
  // double values, since as floats they would look the same.
  HeightGrid tie{{0.0, 1.0}, {4052000.0, 4052000.1}, {}, 0};
  Status s = check_positions(tie);
  ASSERT_FALSE(s.is_ok());
  EXPECT_NE(s.report().find("y = 4052000.000 and 4052000.100 are the same float"),
            std::string::npos)
      << s.report();
}

}  // namespace
}  // namespace surfgen::import
