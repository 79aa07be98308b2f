/*
 * Turns numbers into text by having std::to_chars write the digits into a local buffer, then
 * arranging, padding or replacing them. The list-directed pair appends to the caller's string, the
 * VTK field fills the caller's memory, and the others return a new string. The real formats with a
 * field width branch off NaN and infinities first, because the digit handling after that relies on
 * a finite value's layout. Nothing is kept between calls.
 */
#include "support/number_format.h"

#include <charconv>
#include <cmath>
#include <cstring>

namespace surfgen {
namespace {

// Pads for an item of len characters that the caller appends next; what out already holds does not
// count. An item as wide as the field or wider gets no blanks and is not cut.
void pad_left(std::string& out, std::size_t len, int width) {
  if (static_cast<int>(len) < width) out.append(static_cast<std::size_t>(width) - len, ' ');
}

// The Fortran runtime's names for the non-finite values; NaN never carries a sign.
const char* non_finite_text(float v) {
  if (std::isnan(v)) return "NaN";
  return std::signbit(v) ? "-Infinity" : "Infinity";
}

}  // namespace

void append_free_integer(std::string& out, std::int32_t v) {
  char buf[16];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  std::size_t len = static_cast<std::size_t>(r.ptr - buf);
  pad_left(out, len, 11);
  out.append(buf, len);
}

void append_free_real(std::string& out, float v) {
  if (!std::isfinite(v)) {
    const char* t = non_finite_text(v);
    pad_left(out, std::strlen(t), 16);
    out.append(t);
    return;
  }
  // Nine significant digits, correctly rounded: "-d.ddddddddE+xx".
  char sci[32];
  // Precision 8 fixes the layout the offsets below rely on. Once the sign is removed, the point is
  // at 1, the decimals at 2 to 9, the 'e' at 10 and the exponent's sign at 11.
  auto r = std::to_chars(sci, sci + sizeof sci, v, std::chars_format::scientific, 8);
  std::string_view s(sci, static_cast<std::size_t>(r.ptr - sci));
  bool neg = s.front() == '-';
  if (neg) s.remove_prefix(1);
  int exp10 = 0;
  // std::from_chars rejects a leading plus, so it is skipped; a minus is left in to be parsed.
  std::from_chars(s.data() + 11 + (s[11] == '+'), s.data() + s.size(), exp10);
  char digits[9];
  digits[0] = s[0];
  std::memcpy(digits + 1, s.data() + 2, 8);

  char buf[32];
  std::size_t n = 0;
  if (neg) buf[n++] = '-';
  // The form is chosen from the exponent after rounding to nine digits, so it always matches the
  // digits that get printed.
  if (v == 0.0f || (exp10 >= -1 && exp10 <= 8)) {
    if (v == 0.0f) exp10 = 0;
    // All nine digits follow "0." here, which makes 11 characters, or 12 with a minus: exactly the
    // fixed part's width.
    if (exp10 == -1) {
      buf[n++] = '0';
      buf[n++] = '.';
      std::memcpy(buf + n, digits, 9);
      n += 9;
    } else {
      // The point goes after exp10 + 1 digits: 12345.678f has exponent 4 and digits 123456777,
      // giving "12345" and "6777". At exponent 8 nothing is left for the second copy and the text
      // ends in the point.
      std::memcpy(buf + n, digits, static_cast<std::size_t>(exp10) + 1);
      n += static_cast<std::size_t>(exp10) + 1;
      buf[n++] = '.';
      std::memcpy(buf + n, digits + exp10 + 1, static_cast<std::size_t>(8 - exp10));
      n += static_cast<std::size_t>(8 - exp10);
    }
    pad_left(out, n, 12);
    out.append(buf, n);
    out.append(4, ' ');
    return;
  }
  std::memcpy(buf + n, s.data(), 10);  // d.dddddddd
  n += 10;
  buf[n++] = 'E';
  std::memcpy(buf + n, s.data() + 11, s.size() - 11);  // sign and exponent digits
  n += s.size() - 11;
  pad_left(out, n, 16);
  out.append(buf, n);
}

std::string integer_field(std::int64_t v, int width) {
  char buf[32];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  std::size_t len = static_cast<std::size_t>(r.ptr - buf);
  if (static_cast<int>(len) > width) return std::string(static_cast<std::size_t>(width), '*');
  std::string out;
  pad_left(out, len, width);
  out.append(buf, len);
  return out;
}

std::string fixed_field(float v, int width, int decimals) {
  std::string out;
  if (!std::isfinite(v)) {
    const char* t = non_finite_text(v);
    if (static_cast<int>(std::strlen(t)) > width)
      return std::string(static_cast<std::size_t>(width), '*');
    pad_left(out, std::strlen(t), width);
    out.append(t);
    return out;
  }
  char buf[64];
  auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed, decimals);
  // Text too long for the buffer is reported by std::to_chars as an error, and the field is then
  // filled with asterisks.
  if (r.ec != std::errc()) return std::string(static_cast<std::size_t>(width), '*');
  std::size_t len = static_cast<std::size_t>(r.ptr - buf);
  if (decimals == 0) buf[len++] = '.';  // Fw.0 still writes the point: "2."
  if (static_cast<int>(len) > width) return std::string(static_cast<std::size_t>(width), '*');
  pad_left(out, len, width);
  out.append(buf, len);
  return out;
}

// Writes no terminator. The longest text is 13 characters, so the subtractions from kVtkRealWidth
// cannot wrap.
char* vtk_real_field_reference(char* out, float v) {
  if (!std::isfinite(v)) {
    const char* t = non_finite_text(v);
    std::size_t len = std::strlen(t);
    std::memset(out, ' ', kVtkRealWidth - len);
    std::memcpy(out + kVtkRealWidth - len, t, len);
    return out + kVtkRealWidth;
  }
  char buf[32];
  auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific, 6);
  std::size_t len = static_cast<std::size_t>(r.ptr - buf);  // 12 or 13: exponents have two digits
  for (std::size_t k = 0; k < len; ++k) {
    if (buf[k] == 'e') buf[k] = 'E';
  }
  std::memset(out, ' ', kVtkRealWidth - len);
  std::memcpy(out + kVtkRealWidth - len, buf, len);
  return out + kVtkRealWidth;
}

std::string count_field(std::int64_t n, int width) {
  if (n < 0) return std::string(static_cast<std::size_t>(width), '*');
  char buf[32];
  auto r = std::to_chars(buf, buf + sizeof buf, n);
  std::size_t len = static_cast<std::size_t>(r.ptr - buf);
  std::string out;
  if (static_cast<int>(len) < width) out.append(static_cast<std::size_t>(width) - len, '0');
  out.append(buf, len);
  return out;
}

// The float overload must not hand over to the double one: 0.1f gives "0.1" here, but widened to
// double it would need many more digits to read back.
std::string plain_decimal(float v) {
  char buf[64];  // the longest, the smallest subnormal with its sign, takes 48 characters
  const auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
  return std::string(buf, r.ptr);
}

std::string plain_decimal(double v) {
  char buf[400];  // the longest, the smallest subnormal with its sign, takes 327 characters
  const auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
  return std::string(buf, r.ptr);
}

std::string fixed_decimals(double v, int decimals) {
  // The largest double has 309 digits before the point, so 330 leaves room for these, the sign and
  // the point, whatever the value.
  std::string out(static_cast<std::size_t>(330 + decimals), '\0');
  const auto r =
      std::to_chars(out.data(), out.data() + out.size(), v, std::chars_format::fixed, decimals);
  out.resize(static_cast<std::size_t>(r.ptr - out.data()));
  return out;
}

std::string padded_digits(std::uint64_t v, int width, int base) {
  // Base 2 needs the most room, 64 digits for the largest value.
  char buf[72];
  const auto r = std::to_chars(buf, buf + sizeof buf, v, base);
  const std::size_t len = static_cast<std::size_t>(r.ptr - buf);
  std::string out;
  if (static_cast<int>(len) < width) out.append(static_cast<std::size_t>(width) - len, '0');
  out.append(buf, len);
  return out;
}

}  // namespace surfgen
