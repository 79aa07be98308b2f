/*
 * Checks the turn in two steps: grid_angle against exact float results, then rotate_node fed
 * through make_rotation, which ties the compass convention to the sense of the turn.
 */
#include "grid/rotation.h"

#include <gtest/gtest.h>

#include <cmath>

namespace surfgen {
namespace {

TEST(RotationTest, GridAngleFromCompassDirection) {
  struct Case {
    float rot;
    float angle;
  };
  const Case cases[] = {
      {270.0f, -0.0f},      {-90.0f, -0.0f},       {180.0f, 1.5707964f},  {0.0f, -1.5707964f},
      {90.0f, -3.1415927f}, {450.0f, -3.1415927f}, {460.0f, -3.3161259f},  // not folded to +170 deg
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "rot=" << c.rot);
    const float angle = grid_angle(c.rot);
    EXPECT_EQ(angle, c.angle);
    // EXPECT_EQ takes -0 and 0 as equal, so the sign bit is compared apart: rot = 270 gives t = 0,
    // and its negation is -0.
    EXPECT_EQ(std::signbit(angle), std::signbit(c.angle));
  }
}

TEST(RotationTest, TurnsNodesCounterClockwise) {
  float xr, yr;
  const Rotation none = make_rotation(grid_angle(270.0f));
  rotate_node(none, 3.5f, -2.25f, xr, yr);
  EXPECT_EQ(xr, 3.5f);
  EXPECT_EQ(yr, -2.25f);

  // 450 - 180 leaves 270, so the angle is +90 degrees and (1, 0) lands on (0, 1).
  const Rotation quarter = make_rotation(grid_angle(180.0f));
  rotate_node(quarter, 1.0f, 0.0f, xr, yr);
  EXPECT_NEAR(xr, 0.0f, 1e-6f);
  EXPECT_EQ(yr, 1.0f);

  const Rotation back = make_rotation(grid_angle(0.0f));
  EXPECT_NE(back.c, 0.0f);  // about -4.4e-8 in single precision
  rotate_node(back, 2.0f, 5.0f, xr, yr);
  EXPECT_NEAR(xr, 5.0f, 1e-5f);
  EXPECT_NEAR(yr, -2.0f, 1e-5f);
  // The products are rounded before the difference: x*c - y*s exactly.
  EXPECT_EQ(xr, 2.0f * back.c - 5.0f * back.s);
}

}  // namespace
}  // namespace surfgen
