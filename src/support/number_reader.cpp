#include "support/number_reader.h"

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

}  // namespace

NumberScan read_real(const char* first, const char* last, float& value, NumberForms forms) {
  const char* p = first;
  bool negative = false;
  if (p < last && (*p == '+' || *p == '-')) {
    negative = *p == '-';
    ++p;
  }

  if (forms == NumberForms::extended) {
    if (std::size_t n = match_word(p, last, "nan")) {
      value = std::nanf("");
      return {p + n, NumberError::none};
    }
    if (match_word(p, last, "inf")) {
      std::size_t n = match_word(p, last, "infinity");
      if (n == 0) n = 3;
      value = negative ? -INFINITY : INFINITY;
      return {p + n, NumberError::none};
    }
  }

  // Mantissa.
  const char* mantissa = p;
  std::size_t digits = 0;
  long first_nonzero = -1;  // position of the first nonzero digit, counted from the point
  long int_digits = 0;
  while (p < last && is_digit(*p)) {
    if (*p != '0' && first_nonzero < 0) first_nonzero = int_digits;
    ++int_digits;
    ++digits;
    ++p;
  }
  long frac_pos = 0;
  if (p < last && *p == '.') {
    ++p;
    while (p < last && is_digit(*p)) {
      if (*p != '0' && first_nonzero < 0) first_nonzero = int_digits + frac_pos;
      ++frac_pos;
      ++digits;
      ++p;
    }
  }
  if (digits == 0) return {first, NumberError::not_a_number};
  const char* mantissa_end = p;

  // Exponent, only when digits follow the letter.
  long exponent = 0;
  const char* exp_begin = nullptr;
  if (p < last) {
    char e = *p;
    bool letter = e == 'e' || e == 'E' ||
                  (forms == NumberForms::extended && (e == 'd' || e == 'D'));
    if (letter) {
      const char* q = p + 1;
      bool exp_negative = false;
      if (q < last && (*q == '+' || *q == '-')) {
        exp_negative = *q == '-';
        ++q;
      }
      if (q < last && is_digit(*q)) {
        exp_begin = q;
        while (q < last && is_digit(*q)) {
          if (exponent < 100000) exponent = exponent * 10 + (*q - '0');
          ++q;
        }
        if (exp_negative) exponent = -exponent;
        p = q;
      }
    }
  }

  // from_chars takes no '+' and no 'd': hand it a normalised copy.
  std::string text;
  text.reserve(static_cast<std::size_t>(p - first) + 8);
  if (negative) text.push_back('-');
  text.append(mantissa, mantissa_end);
  if (exp_begin != nullptr) {
    text.push_back('e');
    if (exponent < 0) text.push_back('-');
    text.append(exp_begin, p);
  }
  float v = 0.0f;
  auto r = std::from_chars(text.data(), text.data() + text.size(), v);
  if (r.ec == std::errc::result_out_of_range) {
    // Decimal magnitude of the leading digit decides between overflow and underflow.
    long magnitude = exponent + (int_digits - first_nonzero);
    if (first_nonzero >= 0 && magnitude > 0) return {p, NumberError::overflow};
    v = negative ? -0.0f : 0.0f;
  } else if (r.ec != std::errc()) {
    return {first, NumberError::not_a_number};
  }
  value = v;
  return {p, NumberError::none};
}

}  // namespace surfgen
