#include "terrain/plain_decimal.h"

#include <gtest/gtest.h>

#include <charconv>
#include <cstring>
#include <random>
#include <string>

namespace surfgen {
namespace {

constexpr std::array<bool, 256> kBlankEnds = [] {
  std::array<bool, 256> t{};
  t[' '] = t['\n'] = t[','] = true;
  return t;
}();

// The quick reading either declines or gives from_chars's float, bit for bit.
void expect_like_from_chars(const std::string& number, bool must_read = false) {
  const std::string text = number + " ";
  float quick = 0.0f;
  const char* end = read_plain_decimal(text.data(), text.data() + text.size(), kBlankEnds, quick);
  if (end == nullptr) {
    EXPECT_FALSE(must_read) << number;
    return;
  }
  float slow = 0.0f;
  auto r = std::from_chars(text.data(), text.data() + text.size(), slow);
  ASSERT_EQ(r.ec, std::errc()) << number;
  EXPECT_EQ(end, r.ptr) << number;
  EXPECT_EQ(std::bit_cast<std::uint32_t>(quick), std::bit_cast<std::uint32_t>(slow)) << number;
}

TEST(PlainDecimal, ReadsAsFromCharsOrDeclines) {
  // Typical terrain numbers, zeros of both signs, the longest accepted and what is declined.
  for (const char* s : {"255291.59", "4028291.59", "135.423", "-0.0", "0", "-7", "007.50",
                        "123456789012345", "0.00000000000001", "16777218", "-16777220.5"}) {
    expect_like_from_chars(s, true);
  }
  // 16777217 lies halfway between two floats: declined.
  for (const char* s : {"16777217", "1234567890123456", "1.", ".5", "-", "1e5", "1.5d2", "+1",
                        "1..2", "1-2", "0.0000000000000000001"}) {
    float v = 0.0f;
    const std::string text = std::string(s) + " ";
    EXPECT_EQ(read_plain_decimal(text.data(), text.data() + text.size(), kBlankEnds, v), nullptr)
        << s;
  }
  // A number that reaches the end of the text may go on beyond it.
  float v = 0.0f;
  const char* t = "12.5";
  EXPECT_EQ(read_plain_decimal(t, t + 4, kBlankEnds, v), nullptr);
}

// Halfway points between floats written out exactly (a float plus half its last place, in 15
// digits or fewer) must be declined or read as from_chars reads them, ties to even; so must
// random decimals of every length.
TEST(PlainDecimal, HalfwayPointsAndRandomDecimals) {
  for (int k = 0; k <= 8; ++k) {
    for (std::uint64_t m = (1u << 24) - 40; m < (1u << 24) + 40; ++m) {
      // (2m + 1) / 2 * 2^k with an exact short decimal: integers past 2^24 and their halves.
      const std::uint64_t v = (2 * m + 1) << k;
      expect_like_from_chars(std::to_string(v / 2) + (v % 2 ? ".5" : ""));
    }
  }
  std::mt19937_64 rng(16);
  for (int n = 0; n < 200000; ++n) {
    const int digits = 1 + static_cast<int>(rng() % 15);
    std::string d;
    for (int i = 0; i < digits; ++i) d.push_back(static_cast<char>('0' + rng() % 10));
    const int point = static_cast<int>(rng() % static_cast<unsigned>(digits));
    std::string s = (rng() & 1 ? "-" : "") + d.substr(0, digits - point);
    if (point > 0) s += "." + d.substr(digits - point);
    expect_like_from_chars(s);
  }
}

}  // namespace
}  // namespace surfgen
