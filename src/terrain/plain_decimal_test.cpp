#include "terrain/plain_decimal.h"

#include <gtest/gtest.h>

#include <charconv>
#include <cstring>
#include <random>
#include <string>
#include <vector>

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

// A decimal of min_digits to max_digits digits, its sign and its point (if any) at random.
std::string random_decimal(std::mt19937_64& rng, int min_digits, int max_digits) {
  const int digits =
      min_digits + static_cast<int>(rng() % static_cast<unsigned>(max_digits - min_digits + 1));
  std::string d;
  for (int i = 0; i < digits; ++i) d.push_back(static_cast<char>('0' + rng() % 10));
  const int point = static_cast<int>(rng() % static_cast<unsigned>(digits));
  std::string s = (rng() & 1 ? "-" : "") + d.substr(0, digits - point);
  if (point > 0) s += "." + d.substr(digits - point);
  return s;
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
  for (int n = 0; n < 200000; ++n) expect_like_from_chars(random_decimal(rng, 1, 15));
}

// The text ends at last, whatever follows it in memory: a number that reaches last may go on
// beyond it (a blank there would end it, a digit would lengthen it), so it is declined.
TEST(PlainDecimal, NumberReachingTheEndOfTheTextIsDeclined) {
  for (const std::string number : {"12.5", "125", "-3"}) {
    for (char after : {' ', '7', '\n'}) {
      const std::string text = number + after + " ";
      float v = 0.0f;
      EXPECT_EQ(read_plain_decimal(text.data(), text.data() + number.size(), kBlankEnds, v),
                nullptr)
          << number << " followed by '" << after << "'";
    }
  }
}

// odd * 2^shift written out exactly: all its digits, and where the point stands among them
// (digits.size() for an integer).
struct Decimal {
  std::string digits;
  int point = 0;
};

Decimal exact_decimal(std::uint64_t odd, int shift) {
  if (shift >= 0) {
    Decimal d{std::to_string(odd << shift), 0};
    d.point = static_cast<int>(d.digits.size());
    return d;
  }
  // odd / 2^-shift = odd * 5^-shift / 10^-shift.
  std::vector<int> big;  // decimal digits of odd * 5^-shift, lowest first
  for (std::uint64_t v = odd; v > 0; v /= 10) big.push_back(static_cast<int>(v % 10));
  for (int k = 0; k < -shift; ++k) {
    int carry = 0;
    for (int& digit : big) {
      const int t = digit * 5 + carry;
      digit = t % 10;
      carry = t / 10;
    }
    for (; carry > 0; carry /= 10) big.push_back(carry % 10);
  }
  Decimal d;
  for (auto it = big.rbegin(); it != big.rend(); ++it)
    d.digits.push_back(static_cast<char>('0' + *it));
  d.point = static_cast<int>(d.digits.size()) + shift;
  return d;
}

// The decimal text of digits (point as in Decimal).
std::string decimal_text(const std::string& digits, int point) {
  if (point <= 0) return "0." + std::string(static_cast<std::size_t>(-point), '0') + digits;
  const auto p = static_cast<std::size_t>(point);
  if (p >= digits.size()) return digits + std::string(p - digits.size(), '0');
  return digits.substr(0, p) + "." + digits.substr(p);
}

// Past 15 digits the integer of digits is no longer an exact double, so one rounding no longer
// holds: such numbers are declined or read as from_chars reads them. The hardest lie next to a
// halfway point between two floats: 913.9421691894531 lies 2.5e-14 below one, and m / 10^13
// with m rounded to a double lands on the float above.
TEST(PlainDecimal, SixteenDigitsAndMoreReadAsFromCharsOrDecline) {
  expect_like_from_chars("913.9421691894531");
  std::mt19937_64 rng(17);
  for (int n = 0; n < 20000; ++n) {
    // The halfway point above the float M * 2^(e - 23), M of 24 bits, near 2^e: its exact
    // decimal cut to 16..20 significant digits lies just below it; with the last digit raised,
    // just above it.
    const int e = -20 + static_cast<int>(rng() % 60);
    const std::uint64_t m = (std::uint64_t{1} << 23) + rng() % (std::uint64_t{1} << 23);
    const Decimal h = exact_decimal(2 * m + 1, e - 24);
    const std::size_t keep = 16 + rng() % 5;
    if (h.digits.size() <= keep) continue;  // short enough to be written out whole
    std::string below = h.digits.substr(0, keep);
    expect_like_from_chars(decimal_text(below, h.point));
    std::string above = below;
    std::size_t k = above.size();
    while (k > 0 && above[k - 1] == '9') above[--k] = '0';
    if (k == 0) continue;
    ++above[k - 1];
    expect_like_from_chars(decimal_text(above, h.point));
  }
  // Random decimals of 16 to 20 digits with the point anywhere.
  for (int n = 0; n < 200000; ++n) expect_like_from_chars(random_decimal(rng, 16, 20));
}

}  // namespace
}  // namespace surfgen
