#include "support/number_reader.h"

#include <cassert>
#include <charconv>
#include <cmath>
#include <string>
#include <system_error>

namespace surfgen {
namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// Length of the case-insensitive match of word at p, or 0.
std::size_t match_word(const char* p, const char* last, const char* word) {
  std::size_t n = 0;
  for (; word[n] != '\0'; ++n) {
    if (p + n >= last || lower(p[n]) != word[n]) return 0;
  }
  return n;
}

// An optional sign at p; returns what follows it.
const char* scan_sign(const char* p, const char* last, bool& negative) {
  negative = p < last && *p == '-';
  return (p < last && (*p == '+' || *p == '-')) ? p + 1 : p;
}

// NaN, Inf or Infinity at p, in any case. Returns the end of the word, or nullptr when none.
const char* scan_special(const char* p, const char* last, bool negative, float& value) {
  if (std::size_t n = match_word(p, last, "nan")) {
    value = std::nanf("");
    return p + n;
  }
  if (!match_word(p, last, "inf")) return nullptr;
  std::size_t n = match_word(p, last, "infinity");
  value = negative ? -INFINITY : INFINITY;
  return p + (n == 0 ? 3 : n);
}

// Digits with an optional point. first_nonzero is the position of the first nonzero digit
// counted from the start of the integer digits (-1 when all are zero).
struct Mantissa {
  const char* begin;
  const char* end;
  std::size_t digits = 0;
  long int_digits = 0;
  long first_nonzero = -1;
};

Mantissa scan_mantissa(const char* p, const char* last) {
  Mantissa m{p, p};
  long pos = 0;
  auto take_digits = [&] {
    while (p < last && is_digit(*p)) {
      if (*p != '0' && m.first_nonzero < 0) m.first_nonzero = pos;
      ++pos;
      ++m.digits;
      ++p;
    }
  };
  take_digits();
  m.int_digits = pos;
  if (p < last && *p == '.') {
    ++p;
    take_digits();
  }
  m.end = p;
  return m;
}

// An exponent at p, taken only when digits follow the letter (and its sign). The value is
// clamped so that absurd exponents cannot overflow; from_chars sees the digits themselves.
struct Exponent {
  const char* digits = nullptr;  // nullptr when there is no exponent
  const char* end;
  long value = 0;
};

Exponent scan_exponent(const char* p, const char* last, NumberForms forms) {
  Exponent x{nullptr, p};
  if (p >= last) return x;
  const char e = *p;
  const bool letter =
      e == 'e' || e == 'E' || (forms == NumberForms::extended && (e == 'd' || e == 'D'));
  if (!letter) return x;
  bool negative = false;
  const char* q = scan_sign(p + 1, last, negative);
  if (q >= last || !is_digit(*q)) return x;
  x.digits = q;
  while (q < last && is_digit(*q)) {
    if (x.value < 100000) x.value = x.value * 10 + (*q - '0');
    ++q;
  }
  if (negative) x.value = -x.value;
  x.end = q;
  return x;
}

// Rounds the scanned number to the nearest float. from_chars takes no '+' and no 'd', so it
// gets a normalised copy; out of range is an overflow or an underflow to a signed zero.
NumberError convert(bool negative, const Mantissa& m, const Exponent& x, float& value) {
  std::string text;
  text.reserve(static_cast<std::size_t>(m.end - m.begin) + 16);
  if (negative) text.push_back('-');
  text.append(m.begin, m.end);
  if (x.digits != nullptr) {
    text.push_back('e');
    if (x.value < 0) text.push_back('-');
    text.append(x.digits, x.end);
  }
  float v = 0.0f;
  const auto r = std::from_chars(text.data(), text.data() + text.size(), v);
  if (r.ec == std::errc::result_out_of_range) {
    // Decimal magnitude of the leading digit decides between overflow and underflow.
    const long magnitude = x.value + (m.int_digits - m.first_nonzero);
    if (m.first_nonzero >= 0 && magnitude > 0) return NumberError::overflow;
    v = negative ? -0.0f : 0.0f;
  } else {
    // The copy is digits, at most one point and a well-formed exponent: always a number.
    assert(r.ec == std::errc() && r.ptr == text.data() + text.size());
  }
  value = v;
  return NumberError::none;
}

}  // namespace

NumberScan read_real(const char* first, const char* last, float& value, NumberForms forms) {
  bool negative = false;
  const char* p = scan_sign(first, last, negative);
  if (forms == NumberForms::extended) {
    if (const char* end = scan_special(p, last, negative, value)) return {end, NumberError::none};
  }
  const Mantissa m = scan_mantissa(p, last);
  if (m.digits == 0) return {first, NumberError::not_a_number};
  const Exponent x = scan_exponent(m.end, last, forms);
  return {x.end, convert(negative, m, x, value)};
}

namespace {

template <class T>
bool parse_whole_as(std::string_view text, T& value) {
  const char* end = text.data() + text.size();
  T v{};
  const auto r = std::from_chars(text.data(), end, v);
  if (r.ec != std::errc() || r.ptr != end) return false;
  value = v;
  return true;
}

}  // namespace

bool parse_whole(std::string_view text, float& value) { return parse_whole_as(text, value); }
bool parse_whole(std::string_view text, double& value) { return parse_whole_as(text, value); }
bool parse_whole(std::string_view text, int& value) { return parse_whole_as(text, value); }

namespace {

template <class T>
bool parse_finite_as(std::string_view text, T& value) {
  T v{};
  if (!parse_whole_as(text, v) || !std::isfinite(v)) return false;
  value = v;
  return true;
}

}  // namespace

bool parse_finite(std::string_view text, float& value) { return parse_finite_as(text, value); }
bool parse_finite(std::string_view text, double& value) { return parse_finite_as(text, value); }

}  // namespace surfgen
