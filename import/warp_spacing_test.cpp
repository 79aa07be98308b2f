#include "import/warp_spacing.h"

#include <gtest/gtest.h>

#include <cmath>

namespace surfgen::import {
namespace {

TEST(WarpSpacing, AQuarterOfTheSmallerSideInTwoDigits) {
  const struct {
    double side, spacing;
  } cases[] = {{74.52, 18.0},   {926.0, 230.0}, {30.0, 7.5},
               {0.2936, 0.073}, {100.0, 25.0},  {4.0, 1.0}};
  for (const auto& c : cases) EXPECT_DOUBLE_EQ(fraction_spacing(c.side), c.spacing) << c.side;
}

// The spacing stays unless the nodes over the extent pass the budget; then it is the finest
// two-digit spacing within it, and the note names both.
TEST(WarpSpacing, CoarserOnlyWhereTheNodesPassTheBudget) {
  std::string note;
  const Window small{0, 0, 10000, 10000};
  EXPECT_EQ(within_node_budget(
                18.0, 74.0, [&](double) { return small; }, note),
            18.0);
  EXPECT_EQ(note, "");

  // 100 km a side with a margin of two spacings: 18 m would give 3.1e7 nodes.
  const auto grown = [](double d) { return Window{-2 * d, -2 * d, 1e5 + 2 * d, 1e5 + 2 * d}; };
  const double d = within_node_budget(18.0, 74.0, grown, note);
  const Window e = grown(d);
  const auto nodes = [](const Window& w, double s) {
    return (std::floor((w.xmax - w.xmin) / s) + 2) * (std::floor((w.ymax - w.ymin) / s) + 2);
  };
  EXPECT_LE(nodes(e, d), kNodeBudget);
  EXPECT_GT(nodes(grown(d - 1.0), d - 1.0), kNodeBudget);  // the next finer two-digit spacing
  EXPECT_EQ(d, 32.0);
  EXPECT_EQ(note,
            "the fine spacing is 32: a quarter of the raster's cell, 18, would give more than "
            "10000000 nodes");

  // Never coarser than the raster's own cell: a grid that large keeps the raster's spacing.
  EXPECT_EQ(within_node_budget(18.0, 30.5, grown, note), 30.5);
  EXPECT_EQ(note,
            "the fine spacing is 30.5 (the warp's own for the raster): a quarter of the raster's "
            "cell, 18, "
            "would give more than 10000000 nodes");
}

}  // namespace
}  // namespace surfgen::import
