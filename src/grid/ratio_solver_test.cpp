#include "grid/ratio_solver.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>

namespace surfgen {
namespace {

TEST(RatioSolverTest, SolvesBracketedZonesToTheRelativeTolerance) {
  struct Case {
    float a;
    std::int32_t n;
    float L;
    float expected;
    float slack;
  };
  const Case cases[] = {
      {1.0f, 2, 2.5f, 1.5f, 0.0f},  // second midpoint, residual exactly zero
      {1.0f, 4, 4.0f, 1.0f, 0.0f},  // n * a = L: the first midpoint
      {10.0f, 10, 1000.0f, 1.47394f, 1e-5f},
      {10.0f, 12, 145.0f, 1.03377f, 1e-5f},
      {1.0f, 4, 1.001f, 0.001f, 1e-4f},
      {1.0f, 4, 15.0f, 1.99999f, 1e-5f},  // root at the bracket end
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "a=" << c.a << " n=" << c.n << " L=" << c.L);
    const RatioSolution sol = solve_ratio(c.a, c.n, c.L);
    EXPECT_TRUE(sol.converged);
    EXPECT_NEAR(sol.q, c.expected, c.slack);
    EXPECT_LT(sol.q, 2.0f);
    float f, s;
    calc(f, c.a, c.L, c.n, sol.q, s);
    EXPECT_EQ(sol.relative_residual, std::fabs(f / c.L));
    EXPECT_LE(sol.relative_residual, 1e-5f);
    float q = -1.0f;
    calcf(q, c.a, c.n, c.L);
    EXPECT_EQ(q, sol.q);
  }
}

TEST(RatioSolverTest, ResidualAndSign) {
  float f = 0.0f, s = 0.0f;
  // n = 1: no power terms, whatever q is.
  for (float q : {0.0f, 0.7f, 2.0f, std::numeric_limits<float>::quiet_NaN()}) {
    calc(f, 3.0f, 5.0f, 1, q, s);
    EXPECT_EQ(f, -2.0f);
    EXPECT_EQ(s, -1.0f);
  }
  calc(f, 1.0f, 2.5f, 2, 1.5f, s);  // exactly zero
  EXPECT_EQ(f, 0.0f);
  EXPECT_EQ(s, 1.0f);
  calc(f, -0.0f, 0.0f, 1, 1.0f, s);  // negative zero counts as non-negative
  EXPECT_TRUE(std::signbit(f));
  EXPECT_EQ(s, 1.0f);
  calc(f, std::numeric_limits<float>::quiet_NaN(), 1.0f, 3, 1.0f, s);
  EXPECT_TRUE(std::isnan(f));
  EXPECT_EQ(s, -1.0f);
  // Terms are powers of q rounded one by one: 10 * (1 + 1.1 + 1.1^2) - 40 in float steps.
  calc(f, 10.0f, 40.0f, 3, 1.1f, s);
  float expected = 10.0f - 40.0f;
  expected = expected + std::pow(1.1f, 1.0f) * 10.0f;
  expected = expected + std::pow(1.1f, 2.0f) * 10.0f;
  EXPECT_EQ(f, expected);
  EXPECT_EQ(s, -1.0f);
}

// calc leaves its loop early once f can no longer change; the sum must be the full one.
TEST(RatioSolverTest, LongSumsMatchTheTermByTermSum) {
  const std::int32_t n = 40000;  // long enough for underflow and overflow of the terms
  for (float q : {0.0f, 0.3f, 0.999f, 1.0f, 1.001f, 1.9f}) {
    for (float a : {10.0f, 1e-30f}) {
      SCOPED_TRACE(testing::Message() << "q=" << q << " a=" << a);
      float expected = a - 7.0f;
      for (std::int32_t k = 1; k < n; ++k) expected = expected + std::pow(q, float(k)) * a;
      float f, s;
      calc(f, a, 7.0f, n, q, s);
      EXPECT_EQ(std::isnan(f), std::isnan(expected));
      if (!std::isnan(expected)) {
        EXPECT_EQ(f, expected);
      }
    }
  }
  // 1 - 2: every term halves the residual, so each counts down to the last subnormal power.
  {
    float expected = 1.0f - 2.0f;
    for (std::int32_t k = 1; k < n; ++k) expected = expected + std::pow(0.5f, float(k)) * 1.0f;
    EXPECT_EQ(expected, -0x1p-149f);
    float f, s;
    calc(f, 1.0f, 2.0f, n, 0.5f, s);
    EXPECT_EQ(f, expected);
  }
  // q = 1 saturates: 2^24 + 1 no longer changes 2^24.
  float f, s;
  calc(f, 1.0f, 1.0f, 20000000, 1.0f, s);
  EXPECT_EQ(f, 16777216.0f);
}

TEST(RatioSolverTest, LongZoneStallsAndGivesTheBestMidpoint) {
  // The residual of 503 float terms never reaches 1e-5 * L at any float ratio near the root.
  const RatioSolution sol = solve_ratio(50.0f, 503, 1256053.0f);
  EXPECT_FALSE(sol.converged);
  EXPECT_EQ(sol.q, 1.01129997f);
  EXPECT_EQ(sol.relative_residual, 1.31192837e-05f);
  float f, s;
  calc(f, 50.0f, 1256053.0f, 503, sol.q, s);
  EXPECT_EQ(sol.relative_residual, std::fabs(f / 1256053.0f));
  float q = 0.0f;
  calcf(q, 50.0f, 503, 1256053.0f);
  EXPECT_EQ(q, sol.q);
}

// With n < 2 the residual is the same at every midpoint: the first of them, 1, is kept.
TEST(RatioSolverTest, StallKeepsTheEarliestOfEqualResiduals) {
  for (std::int32_t n : {1, 0, -7}) {
    SCOPED_TRACE(testing::Message() << "n=" << n);
    const RatioSolution sol = solve_ratio(10.0f, n, 50.0f);
    EXPECT_FALSE(sol.converged);
    EXPECT_EQ(sol.q, 1.0f);
    EXPECT_EQ(sol.relative_residual, 0.8f);
  }
}

TEST(RatioSolverTest, NoInputHangs) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  struct Case {
    float a;
    std::int32_t n;
    float L;
  };
  const Case cases[] = {
      {10.0f, 5, nan},        {10.0f, 5, inf},
      {10.0f, 5, -inf},       {10.0f, 5, 0.0f},
      {10.0f, 5, -3.0f},      {10.0f, 5, 10.0f},
      {10.0f, 5, 2.0f},       {10.0f, 5, 1e30f},
      {nan, 5, 100.0f},       {inf, 5, 100.0f},
      {0.0f, 5, 100.0f},      {-10.0f, 5, 100.0f},
      {10.0f, 1, 50.0f},      {10.0f, 0, 50.0f},
      {10.0f, -7, 50.0f},     {10.0f, std::numeric_limits<std::int32_t>::min(), 50.0f},
      {10.0f, 100000, 95.0f},  // long zone of shrinking cells
      {10.0f, 100000, 1e30f},  // long zone whose terms overflow
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "a=" << c.a << " n=" << c.n << " L=" << c.L);
    const RatioSolution sol = solve_ratio(c.a, c.n, c.L);
    EXPECT_GE(sol.q, 0.0f);
    EXPECT_LE(sol.q, 2.0f);
  }
  // n < 2 with a = L within the tolerance: the first midpoint.
  const RatioSolution one = solve_ratio(10.0f, 1, 10.0f);
  EXPECT_TRUE(one.converged);
  EXPECT_EQ(one.q, 1.0f);
}

}  // namespace
}  // namespace surfgen
