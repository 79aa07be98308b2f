#pragma once
// The quick reading of the plainest terrain numbers: [-]digits[.digits], up to 15 digits.

#include <array>
#include <bit>
#include <cstdint>
#include <limits>

namespace surfgen {

// Reads [-]d+[.d+] at first (before last) as std::from_chars reads it (the nearest float) when
// it has at most 15 digits and the character after it is one of the delimiters (not last);
// returns the end of the number, or nullptr when it is not of that form, which tells the
// caller to read it the long way.
//
// Why it is exact: the digits m < 10^15 and 10^f (f <= 15) are exact doubles, so m / 10^f is
// the decimal rounded once, to the nearest double d. Every halfway point between two floats is
// a double, so the decimal and d lie on the same side of each; rounding d to float gives the
// nearest float to the decimal unless d is itself such a halfway point, which is refused.
inline const char* read_plain_decimal(const char* first, const char* last,
                                      const std::array<bool, 256>& delimiter, float& value) {
  static constexpr double kPow10[16] = {1e0, 1e1, 1e2,  1e3,  1e4,  1e5,  1e6,  1e7,
                                        1e8, 1e9, 1e10, 1e11, 1e12, 1e13, 1e14, 1e15};
  const char* p = first;
  const bool negative = p < last && *p == '-';
  if (negative) ++p;
  std::uint64_t m = 0;
  const char* digits = p;
  while (p < last && static_cast<unsigned char>(*p - '0') < 10) m = 10 * m + (*p++ - '0');
  int whole = static_cast<int>(p - digits);
  int fraction = 0;
  if (whole == 0 || whole > 15 || p == last) return nullptr;
  if (*p == '.') {
    const char* f = ++p;
    while (p < last && static_cast<unsigned char>(*p - '0') < 10) m = 10 * m + (*p++ - '0');
    fraction = static_cast<int>(p - f);
    if (fraction == 0 || whole + fraction > 15 || p == last) return nullptr;
  }
  if (!delimiter[static_cast<unsigned char>(*p)]) return nullptr;
  const double d = static_cast<double>(m) / kPow10[fraction];
  if (d != 0.0) {
    if (d < static_cast<double>(std::numeric_limits<float>::min()) ||
        d > static_cast<double>(std::numeric_limits<float>::max())) {
      return nullptr;
    }
    // A normal float keeps 24 of the double's 53 bits; the 29 below are 100...0 halfway.
    constexpr std::uint64_t kLow = (std::uint64_t{1} << 29) - 1;
    if ((std::bit_cast<std::uint64_t>(d) & kLow) == (std::uint64_t{1} << 28)) return nullptr;
  }
  const float f = static_cast<float>(d);
  value = negative ? -f : f;
  return p;
}

}  // namespace surfgen
