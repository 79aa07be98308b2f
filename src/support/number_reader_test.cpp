#include "support/number_reader.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <string>
#include <utility>

namespace surfgen {
namespace {

struct Read {
  NumberError error;
  std::size_t used;  // characters taken as the number
  float value;
};

Read read(const char* text, NumberForms forms = NumberForms::plain) {
  float v = -777.0f;
  NumberScan s = read_real(text, text + std::strlen(text), v, forms);
  return {s.error, static_cast<std::size_t>(s.end - text), v};
}

bool same_bits(float a, float b) { return std::memcmp(&a, &b, sizeof a) == 0; }

TEST(NumberReader, PlainForms) {
  const struct {
    const char* text;
    std::size_t used;
    float value;
  } cases[] = {
      {"101", 3, 101.0f},
      {"+101", 4, 101.0f},
      {"-2.5", 4, -2.5f},
      {"1.5e3", 5, 1500.0f},
      {"2.0E-4", 6, 2.0e-4f},
      {"1e+2", 4, 100.0f},
      {".5", 2, 0.5f},
      {"-.5", 3, -0.5f},
      {"5.", 2, 5.0f},
      {"007", 3, 7.0f},
      {"9.7", 3, 9.7f},              // nearest float, not the double rounded again
      {"16777217", 8, 16777216.0f},  // halfway between floats: to even
      {"16777219", 8, 16777220.0f},
      {"0.1", 3, 0.1f},
      {"1.5e", 3, 1.5f},  // an exponent letter without digits stops the number
      {"1.5e+", 3, 1.5f},
      {"1.5E-x", 3, 1.5f},
      {"2d5", 1, 2.0f},     // d is no exponent letter in plain form
      {"12abc", 2, 12.0f},  // nothing after the number is looked at
      {"3 4", 1, 3.0f},
      {"3.4028235e38", 12, 3.4028235e38f},  // rounds down to the largest float
      {"-3.4028235e38", 13, -3.4028235e38f},
      {"1e-40", 5, 1e-40f},    // subnormal, not zero
      {"1.4e-45", 7, 1e-45f},  // the smallest subnormal
      {"0.00000000000000000000000000000000000000000000001", 49, 0.0f},
      {"1e-99999", 8, 0.0f},
      {"0e99999", 7, 0.0f},
      {"100000000000000000000000000000000000000e-20", 43, 1e18f},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    Read r = read(c.text);
    EXPECT_EQ(r.error, NumberError::none);
    EXPECT_EQ(r.used, c.used);
    EXPECT_TRUE(same_bits(r.value, c.value)) << r.value << " vs " << c.value;
  }
  Read r = read("-1e-50");
  EXPECT_TRUE(same_bits(r.value, -0.0f)) << "a tiny negative reads as a negative zero";
}

TEST(NumberReader, NotNumbers) {
  for (const char* text : {"", "-", "+", ".", "-.", "e5", "E", ".e1", "abc", " 5", "nan", "inf",
                           "Infinity", "--5", "+-5"}) {
    SCOPED_TRACE(std::string("'") + text + "'");
    Read r = read(text);
    EXPECT_EQ(r.error, NumberError::not_a_number);
    EXPECT_EQ(r.used, 0u);
    EXPECT_EQ(r.value, -777.0f) << "the value is left alone";
  }
}

TEST(NumberReader, Overflow) {
  for (const char* text : {"1e39", "-1e39", "3.4028236e38", "1e99999", "0.001e42",
                           "340282357000000000000000000000000000000"}) {
    SCOPED_TRACE(text);
    Read r = read(text);
    EXPECT_EQ(r.error, NumberError::overflow);
    EXPECT_EQ(r.value, -777.0f);
  }
  // Just below the rounding boundary to infinity: still the largest float.
  Read r = read("3.40282356e38");
  EXPECT_EQ(r.error, NumberError::none);
  EXPECT_EQ(r.value, std::numeric_limits<float>::max());
}

TEST(NumberReader, ExtendedForms) {
  const struct {
    const char* text;
    std::size_t used;
    float value;
  } cases[] = {
      {"1d3", 3, 1000.0f},      {"2.5D-1", 6, 0.25f},      {"-1.5e2", 6, -150.0f},
      {"1d", 1, 1.0f},          {"Inf", 3, INFINITY},      {"-inf", 4, -INFINITY},
      {"+INF", 4, INFINITY},    {"infinity", 8, INFINITY}, {"-InFiNiTy", 9, -INFINITY},
      {"infinit", 3, INFINITY}, {"Infx", 3, INFINITY},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    Read r = read(c.text, NumberForms::extended);
    EXPECT_EQ(r.error, NumberError::none);
    EXPECT_EQ(r.used, c.used);
    EXPECT_EQ(r.value, c.value);
  }
  for (const char* text : {"NaN", "nan", "-NAN", "+nAn"}) {
    SCOPED_TRACE(text);
    Read r = read(text, NumberForms::extended);
    EXPECT_EQ(r.error, NumberError::none);
    EXPECT_EQ(r.used, std::strlen(text));
    EXPECT_TRUE(std::isnan(r.value));
  }
  EXPECT_EQ(read("1d400", NumberForms::extended).error, NumberError::overflow);
  EXPECT_EQ(read("in", NumberForms::extended).error, NumberError::not_a_number);
  EXPECT_EQ(read("na", NumberForms::extended).error, NumberError::not_a_number);
}

// Option values: the whole text or nothing, and the value left alone when refused.
TEST(NumberReader, WholeTextOnly) {
  const std::pair<const char*, bool> reals[] = {
      {"12.5", true}, {"-3e2", true}, {"inf", true}, {"", false},      {"+1", false},
      {" 1", false},  {"1 ", false},  {"1x", false}, {"1e999", false}, {"0x10", false}};
  for (const auto& [text, ok] : reals) {
    double v = 7.0;
    EXPECT_EQ(parse_whole(text, v), ok) << text;
    if (!ok) {
      EXPECT_EQ(v, 7.0) << text;
    }
  }
  double v = 0.0;
  ASSERT_TRUE(parse_whole("-3e2", v));
  EXPECT_EQ(v, -300.0);
  // A float is read as a float: a decimal just above the halfway point between 1 and the next
  // float rounds up, where going through a double would land on the halfway point and round to
  // even, down to 1; 1e39 lies beyond the floats.
  float f = 0.0f;
  ASSERT_TRUE(parse_whole("1.0000000596046448", f));
  EXPECT_EQ(f, 1.0f + 0x1p-23f);
  f = 7.0f;
  EXPECT_FALSE(parse_whole("1e39", f));
  EXPECT_EQ(f, 7.0f);
  const std::pair<const char*, bool> counts[] = {
      {"3", true}, {"-2", true}, {"2.0", false}, {"2147483648", false}, {"", false}, {"3 ", false}};
  for (const auto& [text, ok] : counts) {
    int n = 7;
    EXPECT_EQ(parse_whole(text, n), ok) << text;
    if (!ok) {
      EXPECT_EQ(n, 7) << text;
    }
  }
}

// An option's number: finite as well, in either width; the value left alone when refused.
TEST(NumberReader, FiniteWholeTextOnly) {
  const std::pair<const char*, bool> rows[] = {{"12.5", true},  {"-3e2", true}, {"inf", false},
                                               {"-inf", false}, {"nan", false}, {"1x", false}};
  for (const auto& [text, ok] : rows) {
    double d = 7.0;
    float f = 7.0f;
    EXPECT_EQ(parse_finite(text, d), ok) << text;
    EXPECT_EQ(parse_finite(text, f), ok) << text;
    if (!ok) {
      EXPECT_EQ(d, 7.0) << text;
      EXPECT_EQ(f, 7.0f) << text;
    }
  }
  float f = 0.0f;
  EXPECT_FALSE(parse_finite("1e39", f));
  EXPECT_EQ(f, 0.0f);
}

}  // namespace
}  // namespace surfgen
