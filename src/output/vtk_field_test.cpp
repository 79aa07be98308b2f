/*
 * Checks vtk_real_field_fast against vtk_real_field_reference by comparing their 20 bytes as
 * strings. The two wrappers turn one float into text by either formatter, and the tests feed them
 * picked hard values first and then a coarse walk over the bit patterns, which also meets NaNs.
 */
#include "output/vtk_field.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "support/number_format.h"

namespace surfgen {
namespace {

std::string fast(float v) {
  char buf[20];
  EXPECT_EQ(vtk_real_field_fast(buf, v), buf + 20);
  return std::string(buf, 20);
}

std::string exact(float v) {
  char buf[20];
  vtk_real_field_reference(buf, v);
  return std::string(buf, 20);
}

// The full proof walks all 2^32 patterns (tools/vtk_field_check.cpp); here the hard places:
// powers of ten and their neighbours, exact ties at the seventh digit, carries, subnormals.
TEST(VtkField, MatchesTheExactFormatterWhereRoundingIsHard) {
  std::vector<float> values = {0.0f,           -0.0f,         1.0f,     9999999.5f, 9999998.5f,
                               16777215.0f,    1234567.5f,    0.125f,   1e-45f,     1.17549435e-38f,
                               3.40282347e38f, std::nanf(""), INFINITY, -INFINITY};
  for (int p = -45; p <= 38; ++p) {
    float v = std::pow(10.0f, static_cast<float>(p));
    for (float w : {v, std::nextafter(v, 0.0f), std::nextafter(v, INFINITY)}) {
      values.push_back(w);
      values.push_back(-w);
    }
  }
  for (float v : values) EXPECT_EQ(fast(v), exact(v)) << std::bit_cast<std::uint32_t>(v);
}

TEST(VtkField, MatchesTheExactFormatterOnASpreadOfBitPatterns) {
  int mismatches = 0;
  // The counter is 64 bits wide because a 32-bit one would wrap before reaching 2^32 and never end
  // the loop. The odd step changes the low bits too, over about 65,500 patterns.
  for (std::uint64_t b = 0; b < (std::uint64_t{1} << 32); b += 65521) {
    float v = std::bit_cast<float>(static_cast<std::uint32_t>(b));
    if (fast(v) != exact(v) && ++mismatches <= 10) ADD_FAILURE() << "bit pattern " << b;
  }
  EXPECT_EQ(mismatches, 0);
}

}  // namespace
}  // namespace surfgen
