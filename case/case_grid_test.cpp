#include "case/case_grid.h"

#include <gtest/gtest.h>

#include "grid/stretched_grid.h"
#include "support/array2d.h"

namespace surfgen::casegen {
namespace {

// The widths of the cells of one direction as surfgen builds it, and the largest outward
// growth from one to the next on either side of the central cell.
float built_growth(std::int32_t plus_one, float a, float lo, float hi) {
  RunParameters p;
  p.nig = plus_one;
  p.njg = 3 + 1;
  p.cofx = a;
  p.cofy = 1.0f;
  p.xmin = lo;
  p.xmax = hi;
  p.ymin = -2.0f;
  p.ymax = 2.0f;
  Array2D<float> xg, yg;
  EXPECT_TRUE(xg.allocate(plus_one - 1, 3) && yg.allocate(plus_one - 1, 3));
  build_stretched_grid(p, xg, yg);
  float most = 0.0f;
  for (std::int32_t i = 1; i + 2 <= plus_one - 1; ++i) {
    const float w0 = xg(i + 1, 1) - xg(i, 1), w1 = xg(i + 2, 1) - xg(i + 1, 1);
    EXPECT_GT(w0, 0.0f) << i;
    // Outward: above the centre the later cell grows, below it the earlier one.
    const float g = xg(i + 1, 1) > 0.0f ? w1 / w0 : w0 / w1;
    most = std::max(most, g);
  }
  return most;
}

TEST(CaseGrid, FewestNodesWhoseCellsGrowByAtMostOneTenth) {
  const struct {
    float a, lo, hi;
  } cases[] = {
      {92.5f, -3000.0f, 3000.0f},
      {30.0f, -5000.0f, 5000.0f},
      {10.0f, -100.0f, 100.0f},
      {1.0f, -5e3f, 5e3f},
      {50.0f, -1000.0f, 4000.0f},
      {100.0f, -150.0f, 150.0f},
      {7.3f, -2500.0f, 900.0f},
      // Summed from -1e5 in float, the lower zone's rounding gathers in the cells next to the
      // central one: the fewest nodes whose solved ratio is 1.1 give one of them 1.6 times the
      // next, so more nodes are taken.
      {1.0f, -1e5f, 1e5f},
  };
  for (const auto& c : cases) {
    std::int32_t plus_one = 0;
    ASSERT_TRUE(choose_nodes(c.a, c.lo, c.hi, plus_one).is_ok()) << c.a << " " << c.lo;
    float growth = 0.0f;
    ASSERT_TRUE(direction_growth(plus_one - 1, c.a, c.lo, c.hi, growth).is_ok());
    EXPECT_LE(growth, kMaxGrowth) << c.a << " " << c.lo << " " << c.hi;
    // One node fewer grows faster, or surfgen would not take it.
    float fewer = 0.0f;
    const bool taken = direction_growth(plus_one - 2, c.a, c.lo, c.hi, fewer).is_ok();
    EXPECT_TRUE(!taken || fewer > kMaxGrowth) << c.a << " " << c.lo << " " << c.hi;
    // The cells as surfgen places them (rounded coordinates) grow as solved.
    EXPECT_LE(built_growth(plus_one, c.a, c.lo, c.hi), kMaxGrowth)
        << c.a << " " << c.lo << " " << c.hi;
    RunParameters p;
    p.nig = p.njg = plus_one;
    p.cofx = p.cofy = c.a;
    p.xmin = p.ymin = c.lo;
    p.xmax = p.ymax = c.hi;
    p.nir = p.njr = 2;
    EXPECT_TRUE(check_as_surfgen(p).is_ok()) << c.a << " " << c.lo << " " << c.hi;
  }
}

TEST(CaseGrid, NoGridForACellWiderThanTheBoundsOr) {
  const struct {
    float a, lo, hi;
    const char* says;
  } cases[] = {
      {100.0f, -40.0f, 40.0f, "reaches past the grid's bounds; give a narrower --cell"},
      {100.0f, -40.0f, 4000.0f, "reaches past the grid's bounds"},
  };
  for (const auto& c : cases) {
    std::int32_t plus_one = 0;
    const Status s = choose_nodes(c.a, c.lo, c.hi, plus_one);
    EXPECT_EQ(s.exit_status(), kExitIo) << c.lo;
    EXPECT_NE(s.report().find(c.says), std::string::npos) << s.report();
  }
}

TEST(CaseGrid, SurfgensRefusalIsTheReason) {
  RunParameters p;
  p.nig = 7;  // a zone of 2 cells cannot reach 3000
  p.njg = 41;
  p.cofx = p.cofy = 10.0f;
  p.xmin = p.ymin = -3000.0f;
  p.xmax = p.ymax = 3000.0f;
  p.nir = p.njr = 2;
  const Status s = check_as_surfgen(p);
  EXPECT_EQ(s.exit_status(), kExitIo);
  EXPECT_EQ(
      s.report().rfind("surfgen would refuse the grid: Invalid run parameters: x direction", 0), 0u)
      << s.report();
}

}  // namespace
}  // namespace surfgen::casegen

namespace surfgen::casegen {
namespace {

TEST(CaseGrid, EveryCountIsFoundInBoundedTimeForAnyFiniteInput) {
  // Central cells far below what the coordinates resolve, bounds near the float limit: each
  // ends (the test's timeout would tell), with a count or with a refusal.
  const struct {
    float a, lo, hi;
  } cases[] = {
      {1e-4f, -3000.0f, 3000.0f}, {1e-30f, -1.0f, 1.0f},     {1.0f, -3e38f, 3e38f},
      {1e-4f, -3e38f, 3e38f},     {5.0f, -3000.0f, 3000.0f},
  };
  for (const auto& c : cases) {
    std::int32_t plus_one = 0, fewest = 0, most = 0;
    const Status chosen = choose_nodes(c.a, c.lo, c.hi, plus_one);
    if (chosen.is_ok()) {
      EXPECT_LE(plus_one, kMostNodes);
    }
    if (sound_nodes(c.a, c.lo, c.hi, fewest, most).is_ok()) {
      EXPECT_LE(fewest, most) << c.a;
      EXPECT_LE(most, kMostNodes);
    }
  }
}

TEST(CaseGrid, TheSoundRangeIsSoundAtBothEndsAndNotBeyond) {
  const struct {
    float a, lo, hi;
  } cases[] = {{90.0f, -2000.0f, 2000.0f},
               {30.0f, -1500.0f, 2500.0f},
               {100.0f, -150.0f, 150.0f},
               {30.0f, -1000.0f, 8000.0f}};
  for (const auto& c : cases) {
    std::int32_t fewest = 0, most = 0;
    ASSERT_TRUE(sound_nodes(c.a, c.lo, c.hi, fewest, most).is_ok()) << c.a;
    EXPECT_TRUE(sound_direction(fewest, c.a, c.lo, c.hi));
    EXPECT_TRUE(sound_direction(most, c.a, c.lo, c.hi));
    EXPECT_FALSE(sound_direction(fewest - 1, c.a, c.lo, c.hi)) << fewest;
    EXPECT_FALSE(sound_direction(most + 1, c.a, c.lo, c.hi)) << most;
    // The chosen count lies in it.
    std::int32_t chosen = 0;
    ASSERT_TRUE(choose_nodes(c.a, c.lo, c.hi, chosen).is_ok());
    EXPECT_GE(chosen, fewest);
    EXPECT_LE(chosen, most);
  }
}

TEST(CaseGrid, BoundsFarFromSymmetricOrFewCellsWideGiveNoSoundCount) {
  // The nodes are shared in proportion to the bounds: before the short side's cells keep to
  // the limit, the long side's shrink outward (and a few cells from centre to bound leave no
  // stretching at all). No count is chosen, none is called sound.
  const struct {
    float a, lo, hi, limit;
  } cases[] = {{30.0f, -100.0f, 8000.0f, kMaxGrowth},
               {30.0f, -100.0f, 8000.0f, kSoundGrowth},
               {92.5f, -200.0f, 3000.0f, kMaxGrowth},
               // Two and a half cells a side: a cell of a third of the central one, or one that
               // grows 1.9 times.
               {25.0f, -60.0f, 61.0f, kSoundGrowth}};
  for (const auto& c : cases) {
    std::int32_t plus_one = 0, fewest = 0, most = 0;
    const Status s = choose_nodes(c.a, c.lo, c.hi, plus_one, c.limit);
    EXPECT_FALSE(s.is_ok()) << c.lo << " " << plus_one;
    EXPECT_NE(s.report().find("give another --cell: narrower where the bounds are far"),
              std::string::npos)
        << s.report();
    EXPECT_FALSE(sound_nodes(c.a, c.lo, c.hi, fewest, most).is_ok()) << fewest << " " << most;
  }
  // A narrower cell shares them well enough.
  std::int32_t plus_one = 0;
  ASSERT_TRUE(choose_nodes(5.0f, -100.0f, 8000.0f, plus_one, kSoundGrowth).is_ok());
  EXPECT_TRUE(sound_direction(plus_one, 5.0f, -100.0f, 8000.0f));
}

TEST(CaseGrid, TheLeastCellIsTwentySpacingsOfTheFarthestCoordinate) {
  EXPECT_EQ(least_cell(746051.0, 4051802.5, 3000.0f), 5.0f);   // floats 0.25 apart below 2^22
  EXPECT_EQ(least_cell(500000.0, 9000000.0, 3000.0f), 20.0f);  // 1 apart above 2^23
  EXPECT_EQ(least_cell(0.0, 0.0, 1000.0f), 20.0f * 0x1p-13f);  // 1414 m: 2^-13 apart
}

}  // namespace
}  // namespace surfgen::casegen
