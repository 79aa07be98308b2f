#pragma once
// The free-format real reader shared by the keyword files and the terrain files.

#include <cstddef>
#include <string_view>

namespace surfgen {

enum class NumberError {
  none,
  not_a_number,  // the text does not begin with a number
  overflow,      // the magnitude is too large for single precision
};

struct NumberScan {
  const char* end;  // one past the last character of the number (== first when none)
  NumberError error;
};

enum class NumberForms {
  plain,     // [sign] digits [. digits] [e|E [sign] digits]
  extended,  // plain, plus d|D exponents and NaN, Inf, Infinity in any case
};

// Reads one real at [first, last) into value, rounded to the nearest float. A leading '+' is
// accepted; a magnitude below the smallest subnormal reads as a zero of its sign. An exponent
// letter without digits is not part of the number. Nothing after the number is looked at.
NumberScan read_real(const char* first, const char* last, float& value,
                     NumberForms forms = NumberForms::plain);

// The whole of text as one number in std::from_chars's form (no blanks, no leading '+'; for
// a float or a double also inf and nan): false for anything else or a value out of range.
bool parse_whole(std::string_view text, float& value);
bool parse_whole(std::string_view text, double& value);
bool parse_whole(std::string_view text, int& value);

// As parse_whole, and the value finite (an option's number: no inf, no nan). value is left as
// it was when false.
bool parse_finite(std::string_view text, float& value);
bool parse_finite(std::string_view text, double& value);

}  // namespace surfgen
