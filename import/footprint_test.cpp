#include "import/footprint.h"

#include <gtest/gtest.h>

#include <fstream>

#include "case_runner.h"

namespace surfgen::import {
namespace {

RunParameters grid(std::int32_t nig, std::int32_t njg, float rot) {
  RunParameters p;
  p.nig = nig;
  p.njg = njg;
  p.cofx = p.cofy = 4.0f;
  p.xmin = -10.0f;
  p.xmax = 10.0f;
  p.ymin = -30.0f;
  p.ymax = 50.0f;
  p.rot = rot;
  p.xcentre = 1000.0f;
  p.ycentre = 2000.0f;
  return p;
}

// The footprint is where surfgen's nodes are, which is not always the bounds: with two nodes
// a side the central cell's nodes replace both bounds.
TEST(SurfaceFootprint, TheNodesSurfgenBuildsNotTheBounds) {
  struct Row {
    std::int32_t nig, njg;
    float rot;
    float xmin, xmax, ymin, ymax;
  };
  const Row table[] = {
      {3, 31, 270.0f, -2.0f, 2.0f, -30.0f, 50.0f},     // i0 = 1: nodes at -cofx/2, cofx/2
      {21, 31, 270.0f, -10.0f, 10.0f, -30.0f, 50.0f},  // the bounds
      {21, 31, 180.0f, -50.0f, 30.0f, -10.0f, 10.0f},  // a quarter turn: y onto -x
      {2, 31, 270.0f, -10.0f, 10.0f, -30.0f, 50.0f},   // no grid surfgen builds: the bounds
  };
  for (const Row& r : table) {
    SCOPED_TRACE(r.nig);
    const Footprint f = surface_footprint(grid(r.nig, r.njg, r.rot));
    EXPECT_EQ(f.xcentre, 1000.0f);
    EXPECT_EQ(f.ycentre, 2000.0f);
    EXPECT_NEAR(f.xmin, r.xmin, 1e-5f);
    EXPECT_NEAR(f.xmax, r.xmax, 1e-5f);
    EXPECT_NEAR(f.ymin, r.ymin, 1e-5f);
    EXPECT_NEAR(f.ymax, r.ymax, 1e-5f);
  }
  // The turn in single precision: rot = 180 leaves a cosine of about -4.4e-8, not 0.
  const Footprint turned = surface_footprint(grid(21, 31, 180.0f));
  EXPECT_NE(turned.ymax, 10.0f);
}

TEST(ReadFootprint, TakesTheGridKeysWhenTheCaseHasThem) {
  e2e::ScratchDir dir;
  std::ofstream(dir.path() / "preproc.cfg")
      << "cofx = 4\ncofy = 4\nxmin = -10\nxmax = 10\nymin = -30\nymax = 50\nrot = 270\n"
         "xcentre = 1000\nycentre = 2000\n";
  std::optional<Footprint> f;
  ASSERT_TRUE(read_footprint(dir.path(), f).is_ok());
  ASSERT_TRUE(f);
  EXPECT_EQ(f->xmax, 10.0f);  // no korvel.cfg: the bounds
  std::ofstream(dir.path() / "korvel.cfg") << "nig = 3\nnjg = 31\nibcs = 0\n";
  ASSERT_TRUE(read_footprint(dir.path(), f).is_ok());
  EXPECT_EQ(f->xmin, -2.0f);
  EXPECT_EQ(f->xmax, 2.0f);
  EXPECT_EQ(f->ymax, 50.0f);
  EXPECT_EQ(f->box().xmin, 998.0);
}

}  // namespace
}  // namespace surfgen::import
