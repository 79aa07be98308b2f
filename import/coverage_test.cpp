#include "import/coverage.h"

#include <gtest/gtest.h>

namespace surfgen::import {
namespace {

TEST(Cover, TakesTheNodesOnOrJustOutsideTheExtent) {
  const Axis axis{105.0, 10.0, 20};  // nodes 105, 115, ..., 295
  struct Row {
    double a, b;
    std::int64_t lo, hi;
  };
  const Row table[] = {
      {125.0, 145.0, 2, 4},    // on nodes: exactly those
      {126.0, 144.0, 2, 4},    // between nodes: the ones around
      {100.0, 150.0, 0, 5},    // past the first node: clipped
      {250.0, 400.0, 14, 19},  // past the last node: clipped
      {105.0, 105.0, 0, 0},
  };
  for (const Row& r : table) {
    const Span s = cover(axis, r.a, r.b);
    EXPECT_EQ(s.lo, r.lo) << r.a << " " << r.b;
    EXPECT_EQ(s.hi, r.hi) << r.a << " " << r.b;
  }
  EXPECT_LE(cover(axis, 0.0, 90.0).size(), 0);
  EXPECT_LE(cover(axis, 300.0, 400.0).size(), 0);
}

TEST(Shortfall, NamesEachSideAndHowFarPastNodesOrCellEdges) {
  const Axis x{105.0, 10.0, 20}, y{5.0, 10.0, 10};  // x 105..295, y 5..95; edges 100..300, 0..100
  struct Row {
    Window extent;
    Reach reach;
    const char* text;
  };
  const Row table[] = {
      {{105.0, 5.0, 295.0, 95.0}, Reach::nodes, ""},
      {{55.0, 10.0, 295.0, 107.5}, Reach::nodes, "west by 50 m, north by 12.5 m"},
      {{100.0, 0.0, 300.0, 100.0},
       Reach::nodes,
       "west by 5 m, east by 5 m, south by 5 m, north by 5 m"},
      // The raster's own edges, exactly or as gdalinfo rounds them, lie within its cells.
      {{100.0, 0.0, 300.0, 100.0}, Reach::cell_edges, ""},
      {{99.9995, -0.0004, 300.0004, 100.0005}, Reach::cell_edges, ""},
      {{99.0, 0.0, 300.0, 102.5}, Reach::cell_edges, "west by 1 m, north by 2.5 m"},
  };
  for (const Row& r : table) {
    const Shortfall s = shortfall(x, y, r.extent, r.reach);
    EXPECT_EQ(s.text(), r.text) << r.extent.xmin << " " << r.extent.ymin;
    EXPECT_EQ(s.any(), *r.text != '\0');
  }
}

}  // namespace
}  // namespace surfgen::import
