#include "grid/stretched_grid.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "grid/ratio_solver.h"

namespace surfgen {
namespace {

// A grid of nig - 1 by njg - 1 nodes, x built from the given bounds, y from fixed ones.
struct Grid {
  Grid(std::int32_t nig, float cofx, float xmin, float xmax) {
    p.nig = nig;
    p.njg = 6;
    p.cofx = cofx;
    p.xmin = xmin;
    p.xmax = xmax;
    p.cofy = 2.0f;
    p.ymin = -4.0f;
    p.ymax = 7.0f;
    EXPECT_TRUE(xg.allocate(p.nig - 1, p.njg - 1));
    EXPECT_TRUE(yg.allocate(p.nig - 1, p.njg - 1));
    build_stretched_grid(p, xg, yg);
  }
  std::vector<float> x() const {
    std::vector<float> v;
    for (std::int32_t i = 1; i <= xg.ni(); ++i) v.push_back(xg(i, 1));
    return v;
  }
  RunParameters p;
  Array2D<float> xg, yg;
};

TEST(StretchedGridTest, TwoStretchedZonesAroundTheCentralCell) {
  Grid g(22, 10.0f, -100.0f, 150.0f);  // NI = 21, i0 = 8
  const std::vector<float> expected = {-100,  -82.24, -66.10, -51.44, -38.11, -26.00, -15.00,
                                       -5,    5,      15,     25.34,  36.02,  47.07,  58.49,
                                       70.30, 82.50,  95.12,  108.17, 121.65, 135.59, 150};
  const std::vector<float> x = g.x();
  ASSERT_EQ(x.size(), expected.size());
  for (std::size_t i = 0; i < x.size(); ++i)
    EXPECT_NEAR(x[i], expected[i], 0.006f) << "i=" << i + 1;
  // The stores themselves are exact: bounds, central cell and the first node of each zone.
  EXPECT_EQ(x[0], -100.0f);
  EXPECT_EQ(x[20], 150.0f);
  EXPECT_EQ(x[7], -5.0f);
  EXPECT_EQ(x[8], 5.0f);
  EXPECT_EQ(x[9], 15.0f);
  // Upper zone: widths cofx * q^k with the ratio the solver gives for n = 12, L = 145.
  float q = 0.0f;
  calcf(q, 10.0f, 12, 145.0f);
  EXPECT_EQ(x[10], integer_power(q, 1) * 10.0f + x[9]);
  EXPECT_EQ(x[19], integer_power(q, 10) * 10.0f + x[18]);
}

TEST(StretchedGridTest, SymmetricBoundsSplitByNodeParity) {
  {
    Grid g(22, 10.0f, -105.0f, 105.0f);  // NI = 21, i0 = 10: the upper side is uniform
    const std::vector<float> x = g.x();
    for (int i = 10; i <= 21; ++i) EXPECT_EQ(x[i - 1], -5.0f + 10.0f * float(i - 10)) << "i=" << i;
    // Lower side (n = 9, L = 100) stretched: widths shrink inward, the last one is about cofx.
    for (int i = 2; i <= 9; ++i) EXPECT_GT(x[i - 1] - x[i - 2], x[i] - x[i - 1]) << "i=" << i;
    EXPECT_NEAR(x[9] - x[8], 10.0f, 0.01f);
    EXPECT_GT(x[1] - x[0], 12.0f);
  }
  {
    Grid g(23, 10.0f, -105.0f, 105.0f);  // NI = 22, i0 = 11: uniform throughout
    const std::vector<float> x = g.x();
    for (int i = 1; i <= 22; ++i) EXPECT_EQ(x[i - 1], -105.0f + 10.0f * float(i - 1)) << "i=" << i;
  }
}

TEST(StretchedGridTest, CentralCellAtAnEndOfTheGrid) {
  struct Case {
    float xmin, xmax;
    std::vector<float> head;  // first nodes
    std::vector<float> tail;  // last nodes
  };
  // NI = 10, cofx = 10.
  const Case cases[] = {
      // i0 = 2: no lower free node, the cell from xmin to -5 stays as it falls.
      {-30.0f, 100.0f, {-30.0f, -5.0f, 5.0f, 15.0f}, {100.0f}},
      // i0 = 1: the central cell overwrites xmin.
      {-20.0f, 100.0f, {-5.0f, 5.0f, 15.0f}, {100.0f}},
      // i0 + 1 = NI: the central cell overwrites xmax.
      {-100.0f, 8.0f, {-100.0f}, {-15.0f, -5.0f, 5.0f}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "xmin=" << c.xmin << " xmax=" << c.xmax);
    Grid g(11, 10.0f, c.xmin, c.xmax);
    const std::vector<float> x = g.x();
    for (std::size_t k = 0; k < c.head.size(); ++k) EXPECT_EQ(x[k], c.head[k]) << "k=" << k;
    for (std::size_t k = 0; k < c.tail.size(); ++k) {
      EXPECT_NEAR(x[x.size() - c.tail.size() + k], c.tail[k], 0.001f) << "k=" << k;
    }
    for (std::size_t k = 1; k < x.size(); ++k) EXPECT_LT(x[k - 1], x[k]) << "k=" << k;
  }
}

TEST(StretchedGridTest, RowsOfXAndColumnsOfYRepeat) {
  Grid g(9, 5.0f, -15.0f, 20.0f);
  // y: NJ = 5, j0 = int(4 * 5 / 11) = 1, upper zone n = 3 from 1 to 7.
  EXPECT_EQ(g.yg(1, 1), -1.0f);
  EXPECT_EQ(g.yg(1, 2), 1.0f);
  EXPECT_EQ(g.yg(1, 3), 3.0f);
  EXPECT_EQ(g.yg(1, 5), 7.0f);
  for (std::int32_t j = 1; j <= 5; ++j) {
    for (std::int32_t i = 1; i <= 8; ++i) {
      EXPECT_EQ(g.xg(i, j), g.xg(i, 1)) << i << "," << j;
      EXPECT_EQ(g.yg(i, j), g.yg(1, j)) << i << "," << j;
    }
  }
}

TEST(StretchedGridTest, StalledZoneUsesTheBestMidpoint) {
  Grid g(265, 10.0f, -610.4f, 9897.6f);  // NI = 264, i0 = 15, upper n = 248 stalls
  const std::vector<float> x = g.x();
  EXPECT_EQ(x[16], 15.0f);
  EXPECT_EQ(x[17], integer_power(1.00947833f, 1) * 10.0f + x[16]);
  EXPECT_NEAR(x[262], 9897.6f - 10.0f * integer_power(1.00947833f, 247), 1.0f);
}

TEST(StretchedGridTest, IntegerPowersBySquareAndMultiply) {
  // Reference values from the compiler's own integer power of a float.
  EXPECT_EQ(integer_power(1.1f, 7), 1.94871736f);
  EXPECT_EQ(integer_power(1.01f, 13), 1.13809323f);
  EXPECT_EQ(integer_power(1.5f, 10), 59049.0f / 1024.0f);
  EXPECT_EQ(integer_power(0.0f, 0), 1.0f);
  EXPECT_EQ(integer_power(1.7f, 1), 1.7f);
  // Where repeated multiplication rounds differently (values of gfortran's real**integer).
  EXPECT_EQ(integer_power(1.1f, 8), 0x1.126122p+1f);
  EXPECT_EQ(integer_power(1.00947833f, 4), 0x1.09d83ep+0f);
  EXPECT_EQ(integer_power(1.03377151f, 10), 0x1.64d990p+0f);
}

}  // namespace
}  // namespace surfgen
