#include "import/fill_reach.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>

namespace surfgen::import {
namespace {

// The distance by looking at every data cell, for the comparison.
double by_search(const std::vector<std::uint8_t>& s, int w, int h, double along, double across) {
  double worst = 0.0;
  for (int r = 0; r < h; ++r) {
    for (int c = 0; c < w; ++c) {
      if (s[std::size_t(r * w + c)] != 2) continue;
      double best = std::numeric_limits<double>::infinity();
      for (int q = 0; q < h; ++q)
        for (int p = 0; p < w; ++p)
          if (s[std::size_t(q * w + p)] == 1)
            best = std::min(best, std::hypot((p - c) * along, (q - r) * across));
      worst = std::max(worst, best);
    }
  }
  return worst;
}

TEST(FillReach, FarthestFilledCellFromTheNearestData) {
  // One data cell in the corner of a 5 x 3 raster, the rest filled, cells 10 x 30.
  std::vector<std::uint8_t> s(15, 2);
  s[0] = 1;
  EXPECT_DOUBLE_EQ(farthest_fill(s, 5, 3, 10.0, 30.0), std::hypot(40.0, 60.0));
  // Nothing filled; nothing to fill from.
  EXPECT_EQ(farthest_fill(std::vector<std::uint8_t>(15, 1), 5, 3, 1.0, 1.0), 0.0);
  EXPECT_EQ(farthest_fill(std::vector<std::uint8_t>{0, 2, 0}, 3, 1, 1.0, 1.0),
            std::numeric_limits<double>::infinity());
  // Cells still nodata are neither sources nor counted.
  EXPECT_DOUBLE_EQ(farthest_fill({1, 0, 0, 2}, 4, 1, 5.0, 1.0), 15.0);

  std::mt19937 random(7);
  for (int round = 0; round < 40; ++round) {
    const int w = 1 + int(random() % 23), h = 1 + int(random() % 17);
    std::vector<std::uint8_t> t(std::size_t(w * h));
    for (auto& c : t) c = std::uint8_t(random() % 7 == 0 ? 1 : random() % 3 == 0 ? 0 : 2);
    const double along = 0.5 + random() % 50, across = 0.5 + random() % 50;
    const double want = by_search(t, w, h, along, across);
    const double got = farthest_fill(t, w, h, along, across);
    if (std::isinf(want)) {
      EXPECT_TRUE(std::isinf(got)) << round;
    } else {
      EXPECT_NEAR(got, want, 1e-9 * (1.0 + want)) << round << ": " << w << " x " << h;
    }
  }
}

}  // namespace
}  // namespace surfgen::import
