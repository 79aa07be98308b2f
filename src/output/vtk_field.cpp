#include "output/vtk_field.h"

#include <bit>
#include <cstdint>
#include <cstring>

#include "support/number_format.h"

namespace surfgen {
namespace {

// Decimal exponents met by floats and by the scale factors 10^(6 - k).
constexpr int kPowMin = -46;
constexpr int kPowMax = 52;

// 10^p for p in [kPowMin, kPowMax], each the nearest double (exact for 0 <= p <= 22).
constexpr double kPow10[] = {
    1e-46, 1e-45, 1e-44, 1e-43, 1e-42, 1e-41, 1e-40, 1e-39, 1e-38, 1e-37, 1e-36, 1e-35, 1e-34,
    1e-33, 1e-32, 1e-31, 1e-30, 1e-29, 1e-28, 1e-27, 1e-26, 1e-25, 1e-24, 1e-23, 1e-22, 1e-21,
    1e-20, 1e-19, 1e-18, 1e-17, 1e-16, 1e-15, 1e-14, 1e-13, 1e-12, 1e-11, 1e-10, 1e-9,  1e-8,
    1e-7,  1e-6,  1e-5,  1e-4,  1e-3,  1e-2,  1e-1,  1e0,   1e1,   1e2,   1e3,   1e4,   1e5,
    1e6,   1e7,   1e8,   1e9,   1e10,  1e11,  1e12,  1e13,  1e14,  1e15,  1e16,  1e17,  1e18,
    1e19,  1e20,  1e21,  1e22,  1e23,  1e24,  1e25,  1e26,  1e27,  1e28,  1e29,  1e30,  1e31,
    1e32,  1e33,  1e34,  1e35,  1e36,  1e37,  1e38,  1e39,  1e40,  1e41,  1e42,  1e43,  1e44,
    1e45,  1e46,  1e47,  1e48,  1e49,  1e50,  1e51,  1e52};
static_assert(sizeof kPow10 / sizeof kPow10[0] == kPowMax - kPowMin + 1);

double pow10(int p) { return kPow10[p - kPowMin]; }

// 10^m for m in [0, 12], exact.
constexpr std::uint64_t kPow10Int[] = {
    1ull,           10ull,           100ull,          1000ull,      10000ull,
    100000ull,      1000000ull,      10000000ull,     100000000ull, 1000000000ull,
    10000000000ull, 100000000000ull, 1000000000000ull};

constexpr char kDigitPairs[] =
    "00010203040506070809101112131415161718192021222324252627282930313233343536373839"
    "40414243444546474849505152535455565758596061626364656667686970717273747576777879"
    "8081828384858687888990919293949596979899";

void put_pair(char* out, std::uint32_t v) { std::memcpy(out, kDigitPairs + 2 * v, 2); }

// How close a rounded scaled value may come to a tie before the exact formatter decides; far
// above the error of the two roundings in the scaling (below 3e-9 for values below 1e7).
constexpr double kTieMargin = 1.0 / (1 << 20);

}  // namespace

char* vtk_real_field_fast(char* out, float v) {
  const std::uint32_t bits = std::bit_cast<std::uint32_t>(v);
  const bool negative = (bits >> 31) != 0;
  const std::uint32_t magnitude = bits & 0x7fffffffu;
  if (magnitude >= 0x7f800000u) return vtk_real_field_reference(out, v);

  std::uint32_t q = 0;
  int k = 0;
  if (magnitude != 0) {
    const double d = static_cast<double>(std::bit_cast<float>(magnitude));  // exact
    const int e2 = static_cast<int>((std::bit_cast<std::uint64_t>(d) >> 52) & 0x7ff) - 1023;
    // floor(e2 * log10(2)); d lies in [10^k, 10^(k+2)).
    k = (e2 * 78913) >> 18;
    if (d >= pow10(k + 1)) ++k;
    if (k >= -6 && k <= 6) {
      // A 24-bit significand times 10^p, p <= 12, fits a double's 53 bits: y is exact, and so
      // are the tie and its rounding to even.
      const double y = d * pow10(6 - k);
      if (!(y >= 1e6 && y < 1e7)) return vtk_real_field_reference(out, v);
      q = static_cast<std::uint32_t>(y);
      const double frac = y - static_cast<double>(q);
      if (frac > 0.5 || (frac == 0.5 && (q & 1u) != 0)) ++q;
    } else if (k >= 7 && k <= 18) {
      // Above 2^23 every float is an integer; below 10^19 it fits 64 bits: divide exactly.
      const std::uint64_t whole = static_cast<std::uint64_t>(d);
      const std::uint64_t scale = kPow10Int[k - 6];
      const std::uint64_t head = whole / scale;
      const std::uint64_t tail = whole - head * scale;
      if (head < 1000000u || head >= 10000000u) return vtk_real_field_reference(out, v);
      q = static_cast<std::uint32_t>(head);
      if (2 * tail > scale || (2 * tail == scale && (q & 1u) != 0)) ++q;
    } else {
      // Tiny and huge values: the scaling is rounded, so a near tie goes to the exact formatter.
      const double y = d * pow10(6 - k);
      if (!(y >= 1e6 && y < 1e7)) return vtk_real_field_reference(out, v);
      q = static_cast<std::uint32_t>(y);
      const double frac = y - static_cast<double>(q);
      if (frac > 0.5 - kTieMargin && frac < 0.5 + kTieMargin)
        return vtk_real_field_reference(out, v);
      if (frac > 0.5) ++q;
    }
    if (q == 10000000u) {
      q = 1000000u;
      ++k;
    }
  }

  // 8 blanks without a sign, 7 and the minus sign with one.
  std::memset(out, ' ', 8);
  if (negative) out[7] = '-';
  const std::uint32_t lead = q / 1000000u;
  const std::uint32_t rest = q - lead * 1000000u;
  out[8] = static_cast<char>('0' + lead);
  out[9] = '.';
  put_pair(out + 10, rest / 10000u);
  put_pair(out + 12, (rest / 100u) % 100u);
  put_pair(out + 14, rest % 100u);
  out[16] = 'E';
  out[17] = k < 0 ? '-' : '+';
  put_pair(out + 18, static_cast<std::uint32_t>(k < 0 ? -k : k));
  return out + 20;
}

}  // namespace surfgen
