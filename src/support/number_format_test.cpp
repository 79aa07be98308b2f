/*
 * Pins the exact text of each number format, blanks included, with tables of values and expected
 * strings. Small helpers turn the appending and memory-filling functions into ones that return a
 * string, so all formats are compared alike. The rows sit mostly at the edges: where a format
 * changes form, where a field is just full or one character short, where rounding meets a tie, and
 * at signed zeros, NaN and infinities.
 */
#include "support/number_format.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <tuple>
#include <utility>

namespace surfgen {
namespace {

constexpr float kInf = std::numeric_limits<float>::infinity();
// Not constexpr like kInf, because std::nanf is an ordinary function call.
const float kNaN = std::nanf("");

std::string free_real(float v) {
  std::string s;
  append_free_real(s, v);
  return s;
}

std::string free_integer(std::int32_t v) {
  std::string s;
  append_free_integer(s, v);
  return s;
}

// Also checks the returned end pointer, which a caller needs to write the next field. The string
// is built from exactly kVtkRealWidth characters, since the field itself has no terminator.
std::string vtk(float v) {
  char buf[kVtkRealWidth + 1] = {};
  char* end = vtk_real_field_reference(buf, v);
  EXPECT_EQ(end, buf + kVtkRealWidth);
  return std::string(buf, kVtkRealWidth);
}

// Expected texts below were checked against gfortran's list-directed and F edit output.
TEST(NumberFormat, FreeReal) {
  // The rows around 0.1 and 1e9 hold the switch between the two forms. The float just below 0.1f
  // has decimal exponent -2 and goes to exponent form, while 0.1f itself, 0.100000001, has -1 and
  // stays fixed.
  const struct {
    float v;
    const char* text;
  } cases[] = {
      {0.0f, "  0.00000000    "},
      {-0.0f, " -0.00000000    "},
      {1.0f, "  1.00000000    "},
      {-1.0f, " -1.00000000    "},
      {0.1f, " 0.100000001    "},
      {-0.1f, "-0.100000001    "},
      {std::nextafter(0.1f, 0.0f), "  9.99999940E-02"},
      {-std::nextafter(0.1f, 0.0f), " -9.99999940E-02"},
      {0.5f, " 0.500000000    "},
      {12345.678f, "  12345.6777    "},
      {123456789.0f, "  123456792.    "},
      {999999936.0f, "  999999936.    "},  // the largest float below 1e9
      {-999999936.0f, " -999999936.    "},
      {1e9f, "  1.00000000E+09"},
      {-1e9f, " -1.00000000E+09"},
      {3e9f, "  3.00000000E+09"},
      {3.4028235e38f, "  3.40282347E+38"},
      {1e-45f, "  1.40129846E-45"},
      {-2.5e-7f, " -2.49999999E-07"},
      {kNaN, "             NaN"},
      {-kNaN, "             NaN"},
      {kInf, "        Infinity"},
      {-kInf, "       -Infinity"},
  };
  // The trace names the failing row by its expected text, as the assertion line is the same for
  // all rows.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(free_real(c.v), c.text);
  }
  // The field width is counted from the end of the existing text: the "x" stays and the number
  // keeps both of its leading blanks.
  std::string s = "x";
  append_free_real(s, 2.0f);
  EXPECT_EQ(s, "x  2.00000000    ") << "appends";
}

TEST(NumberFormat, FreeInteger) {
  EXPECT_EQ(free_integer(0), "          0");
  EXPECT_EQ(free_integer(-5), "         -5");
  EXPECT_EQ(free_integer(2147483647), " 2147483647");
  // The lowest value fills all 11 columns; it is written as a subtraction because 2147483648 does
  // not fit an int.
  EXPECT_EQ(free_integer(-2147483647 - 1), "-2147483648");
}

TEST(NumberFormat, IntegerField) {
  EXPECT_EQ(integer_field(25, 10), "        25");
  EXPECT_EQ(integer_field(-7, 10), "        -7");
  EXPECT_EQ(integer_field(2147483647, 10), "2147483647");
  // Ten digits just fit in the test above; the minus makes eleven characters, so the whole field
  // turns to asterisks instead of losing a digit.
  EXPECT_EQ(integer_field(-2147483648LL, 10), "**********");
  EXPECT_EQ(integer_field(1000, 3), "***");
}

TEST(NumberFormat, FixedField) {
  // Width is 10 throughout. 9999999.00 fills it exactly, and the same value with a minus needs 11
  // and overflows. "-Infinity" takes 9 and still fits.
  const struct {
    float v;
    int decimals;
    const char* text;
  } cases[] = {
      {25.0f, 2, "     25.00"},
      {30.0f, 1, "      30.0"},
      {-700.0f, 2, "   -700.00"},
      {0.5f, 2, "      0.50"},  // leading zero
      {-0.5f, 1, "      -0.5"},
      {0.125f, 2, "      0.12"},  // exact ties go to even, as printf
      {0.375f, 2, "      0.38"},
      {0.25f, 1, "       0.2"},
      {0.75f, 1, "       0.8"},
      {2.5f, 0, "        2."},
      {0.005f, 2, "      0.00"},  // the float lies below the decimal tie
      {0.015f, 2, "      0.01"},
      {0.045f, 2, "      0.05"},   // ... and this one above it
      {-0.001f, 2, "     -0.00"},  // a negative value that rounds to zero keeps its sign
      {-0.0f, 2, "     -0.00"},
      {0.0f, 1, "       0.0"},
      {9999999.0f, 2, "9999999.00"},
      {-999999.0f, 2, "-999999.00"},
      {-9999999.0f, 2, "**********"},
      {1.0e8f, 2, "**********"},
      {99999999.0f, 1, "**********"},
      {3.4028235e38f, 2, "**********"},
      {kNaN, 2, "       NaN"},
      {-kNaN, 1, "       NaN"},
      {kInf, 2, "  Infinity"},
      {-kInf, 1, " -Infinity"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(fixed_field(c.v, 10, c.decimals), c.text);
  }
}

TEST(NumberFormat, VtkRealField) {
  // A finite value has 12 characters and 8 blanks before it; a minus uses up one of these blanks,
  // so the field stays 20 wide.
  const struct {
    float v;
    const char* text;
  } cases[] = {
      {150.0f, "        1.500000E+02"},     {-250.5f, "       -2.505000E+02"},
      {12.25f, "        1.225000E+01"},     {0.0f, "        0.000000E+00"},
      {-0.0f, "       -0.000000E+00"},      {-999.0f, "       -9.990000E+02"},
      {1.2345675f, "        1.234568E+00"},  // seven digits, rounded to nearest
      {1e-45f, "        1.401298E-45"},     {3.4028235e38f, "        3.402823E+38"},
      {kNaN, "                 NaN"},       {-kNaN, "                 NaN"},
      {kInf, "            Infinity"},       {-kInf, "           -Infinity"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(vtk(c.v), c.text);
  }
}

TEST(NumberFormat, CountField) {
  EXPECT_EQ(count_field(100, 3), "100");
  EXPECT_EQ(count_field(80, 3), "080");
  EXPECT_EQ(count_field(1, 3), "001");
  EXPECT_EQ(count_field(0, 8), "00000000");
  EXPECT_EQ(count_field(8000, 8), "00008000");
  // A count wider than its field is written in full, never as asterisks.
  EXPECT_EQ(count_field(1000, 3), "1000");
  // The count is beyond 32 bits, so this also fails if the parameter is ever narrowed.
  EXPECT_EQ(count_field(4000000000LL, 6), "4000000000");
  EXPECT_EQ(count_field(-1, 3), "***");
}

// Message numbers: never an exponent, the shortest digits of their own precision, and the
// fixed and padded forms as printf would give them.
TEST(NumberFormat, MessageNumbers) {
  // 4052000.1f expects "4052000" because floats of that size are 0.25 apart and the nearest one is
  // the whole number.
  const std::pair<float, const char*> floats[] = {
      {10.0f, "10"},           {0.0625f, "0.0625"},   {1358660.0f, "1358660"},
      {4052000.1f, "4052000"}, {-1000.5f, "-1000.5"}, {1e-5f, "0.00001"},
      {1e10f, "10000000000"},  {1e6f, "1000000"},     {4051802.5f, "4051802.5"},
      {0.1f, "0.1"},           {-3000.0f, "-3000"},   {27.853094f, "27.853094"},
      {1e-7f, "0.0000001"}};
  for (const auto& [v, text] : floats) EXPECT_EQ(plain_decimal(v), text) << text;
  // These literals are doubles and so pick the double overload; 4052000.1 keeps its decimal here,
  // unlike the float above.
  EXPECT_EQ(plain_decimal(0.30480060960121924), "0.30480060960121924");  // 17 digits needed
  EXPECT_EQ(plain_decimal(0.1), "0.1");
  EXPECT_EQ(plain_decimal(4052000.1), "4052000.1");
  EXPECT_EQ(plain_decimal(1e21), "1000000000000000000000");
  // The length is the sign, "0." and 324 decimals, as the shortest form is 5e-324. The float below
  // has 45 decimals, hence 48. Both confirm that the buffers in plain_decimal are large enough.
  EXPECT_EQ(plain_decimal(-std::numeric_limits<double>::denorm_min()).size(), 327u);
  EXPECT_EQ(plain_decimal(-std::numeric_limits<float>::denorm_min()).size(), 48u);
  // With no decimals the point is left out, so -2.5 gives "-2", where fixed_field would end in a
  // point. 0.125 and 0.375 are exact ties and go to the even digit.
  const std::tuple<double, int, const char*> fixed[] = {
      {1005.0, 2, "1005.00"}, {4052000.1, 3, "4052000.100"},
      {0.125, 2, "0.12"},     {0.375, 2, "0.38"},
      {-2.5, 0, "-2"},        {1e20, 1, "100000000000000000000.0"}};
  for (const auto& [v, decimals, text] : fixed) EXPECT_EQ(fixed_decimals(v, decimals), text);
  EXPECT_EQ(padded_digits(0644, 4, 8), "0644");
  // A value that already has width digits gets no extra zero, even though the literal is written
  // with one. Width 0 below asks for no padding at all.
  EXPECT_EQ(padded_digits(04755, 4, 8), "4755");
  EXPECT_EQ(padded_digits(7, 0, 10), "7");
}

}  // namespace
}  // namespace surfgen
