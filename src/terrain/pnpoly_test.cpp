/*
 * Checks pnpoly against hand-worked points on a unit square, a triangle and degenerate input. Each
 * call starts from side = 99, a value pnpoly does not produce, so a result left unwritten fails.
 */
#include "terrain/pnpoly.h"

#include <gtest/gtest.h>

#include <cmath>

namespace surfgen {
namespace {

struct SquareCase {
  float px, py;
  std::int32_t side;
};

// Left and bottom sides count as outside, right and top as inside.
constexpr SquareCase kSquareCases[] = {
    {0.5f, 0.5f, 1},  {1.5f, 0.5f, -1}, {0.5f, -0.1f, -1}, {0.5f, 0.0f, -1},
    {0.5f, 1.0f, 1},  {0.0f, 0.5f, -1}, {1.0f, 0.5f, 1},   {1.0f, 1.0f, 1},
    {0.0f, 0.0f, -1}, {1.0f, 0.0f, -1}, {0.0f, 1.0f, -1},  {-0.5f, 0.5f, -1},
};

TEST(Pnpoly, UnitSquareInBothOrientationsWithAndWithoutClosingVertex) {
  const float ccw_x[] = {0, 1, 1, 0, 0};
  const float ccw_y[] = {0, 0, 1, 1, 0};
  const float cw_x[] = {0, 0, 1, 1, 0};
  const float cw_y[] = {0, 1, 1, 0, 0};
  struct Polygon {
    const float* x;
    const float* y;
    std::int32_t n;
  };
  // With n = 4 the last edge wraps to vertex 0; with n = 5 the repeated vertex adds a zero-length
  // edge, skipped because both ends share an x sign.
  const Polygon polygons[] = {
      {ccw_x, ccw_y, 5}, {ccw_x, ccw_y, 4}, {cw_x, cw_y, 5}, {cw_x, cw_y, 4}};
  for (const Polygon& poly : polygons) {
    for (const SquareCase& c : kSquareCases) {
      std::int32_t side = 99;
      pnpoly(c.px, c.py, poly.x, poly.y, poly.n, side);
      EXPECT_EQ(side, c.side) << "(" << c.px << ", " << c.py << ") n=" << poly.n
                              << (poly.x == cw_x ? " clockwise" : " counter-clockwise");
    }
  }
}

TEST(Pnpoly, PointOnSlantedEdgeIsOnTheBoundary) {
  const float x[] = {0, 2, 0};
  const float y[] = {0, 0, 2};
  std::int32_t side = 99;
  // The edge (2,0) to (0,2) becomes (1,-1) to (-1,1) about the point, so num = 1 - 1 = 0 and side
  // is 0.
  pnpoly(1.0f, 1.0f, x, y, 3, side);
  EXPECT_EQ(side, 0);
  pnpoly(0.5f, 0.5f, x, y, 3, side);
  EXPECT_EQ(side, 1);
}

TEST(Pnpoly, NoVerticesOrNanPointIsOutside) {
  const float x[] = {0, 1, 1, 0, 0};
  const float y[] = {0, 0, 1, 1, 0};
  std::int32_t side = 99;
  pnpoly(0.5f, 0.5f, x, y, 0, side);
  EXPECT_EQ(side, -1);
  const float nan = std::nanf("");
  // Every comparison with NaN is false, so each edge is skipped and side keeps its initial -1.
  for (auto [px, py] : {std::pair{nan, 0.5f}, std::pair{0.5f, nan}, std::pair{nan, nan}}) {
    side = 99;
    pnpoly(px, py, x, y, 5, side);
    EXPECT_EQ(side, -1);
  }
}

}  // namespace
}  // namespace surfgen
