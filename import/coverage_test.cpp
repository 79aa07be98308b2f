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

// Cover is judged on the positions surfgen holds: written as floats, then shifted by the centre.
// At northing 4.1e6 floats are 0.25 m apart, so a node up to 0.125 m past the footprint in
// double may hold a position short of it.
TEST(Shortfall, OfTheFootprintInTheValuesSurfgenHolds) {
  const Axis x{499900.0, 10.0, 21};  // 499900 .. 500100
  struct Row {
    double last_y;  // northern node
    float ymax;     // the footprint's, centred
    const char* text;
  };
  const Row table[] = {
      {4100000.1, 0.0625f, "north by 0.0625 m"},  // written 4100000: short, though 0.1 > 0.0625
      {4100000.2, 0.0625f, ""},                   // written 4100000.25
      {4100000.0, 0.0f, ""},                      // on the edge: inside, as surfgen takes it
      {4099999.9, 0.0f, ""},                      // written 4100000
      {4099999.8, 0.0f, "north by 0.25 m"},       // written 4099999.75
  };
  for (const Row& r : table) {
    const Axis y{r.last_y - 100.0, 10.0, 11};
    const Footprint f{500000.0f, 4100000.0f, -100.0f, 100.0f, -50.0f, r.ymax};
    EXPECT_EQ(shortfall(x, y, f).text(), r.text) << r.last_y;
  }
  const Footprint wide{500000.0f, 4100000.0f, -1358660.5f, 100.0f, -100.0f, 0.0f};
  EXPECT_EQ(shortfall(x, Axis{4099900.0, 10.0, 11}, wide).text(), "west by 1358560.5 m");
}

TEST(Widened, TakesNodesUntilTheHeldPositionsReachTheFootprint) {
  const Axis y{4099900.1, 10.0, 20};  // each written 0.1 lower: node 10 at 4100000
  // A span ending at node 10 (held at 0 after the shift) misses ymax 0.0625.
  const Span s = widened(y, Span{2, 10}, 4100000.0f, -70.0f, 0.0625f);
  EXPECT_EQ(s.lo, 2);
  EXPECT_EQ(s.hi, 11);
  const Span low = widened(y, Span{3, 10}, 4100000.0f, -79.9f, 0.0f);
  EXPECT_EQ(low.lo, 2);  // node 3 is held at -70, node 2 at -80
}

}  // namespace
}  // namespace surfgen::import
