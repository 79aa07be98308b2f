/*
 * Runs the terrain sampler on small made-up grids and compares heights, console text, status and
 * missing-cell count with expected values. Grid builders and a Surface of node positions feed two
 * run helpers, which build the locators and a console and hand back the outcome. The heights stay
 * in the Surface passed in, so runs to be compared need a Surface apiece. Expected values are
 * literals or, for thread counts and missing corners, the bits of a reference run. Grid and
 * surface arrays are indexed from 1, i along x and j along y.
 */
#include "terrain/sample_terrain.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

namespace surfgen {
namespace {

// With lo = 0, hi = 1 and k = 5 the weight is 0.5 * (1 + tanh(5t) / tanh(5)); for t = 0.2 that is
// 0.5 * (1 + 0.7616 / 0.9999) = 0.881. Arguments below lo are valid and carry the curve down to 0
// at t = -1.
TEST(Smoother, BlendWeightTable) {
  struct Row {
    float t, w, tolerance;
  };
  const Row rows[] = {
      {-1.0f, 0.0f, 0.0f},    {-0.8f, 0.00029f, 5e-6f}, {-0.5f, 0.0066f, 5e-5f},
      {-0.2f, 0.119f, 5e-4f}, {0.0f, 0.5f, 0.0f},       {0.2f, 0.881f, 5e-4f},
      {0.5f, 0.9934f, 5e-5f}, {1.0f, 1.0f, 0.0f},
  };
  for (const Row& r : rows) {
    float w = smoother(r.t, 0.0f, 1.0f, 5.0f);
    // Tolerance 0 asks for equality: at t = -1 and 1 the two tangents cancel to -1 and 1, and at t
    // = 0 the tangent is 0, so 0, 1 and 0.5 come out without rounding.
    if (r.tolerance == 0.0f) {
      EXPECT_EQ(w, r.w) << "t = " << r.t;
    } else {
      EXPECT_NEAR(w, r.w, r.tolerance) << "t = " << r.t;
    }
  }
  // lo and hi rescale s before the tangent.
  EXPECT_EQ(smoother(3.0f, 2.0f, 4.0f, 5.0f), smoother(0.5f, 0.0f, 1.0f, 5.0f));
}

// Three by three nodes at -half_width, 0 and half_width in both directions. Since all corners
// share one height, a result shows which grid it came from, wherever in a cell the node lies.
TerrainGrid flat_grid(float half_width, float height) {
  TerrainGrid g;
  for (Array2D<float>* a : {&g.x, &g.y, &g.z}) a->allocate(3, 3);
  for (int j = 1; j <= 3; ++j) {
    for (int i = 1; i <= 3; ++i) {
      g.x(i, j) = half_width * static_cast<float>(i - 2);
      g.y(i, j) = half_width * static_cast<float>(j - 2);
      g.z(i, j) = height;
    }
  }
  return g;
}

// Order is x low, x high, y low, y high. Fits 3 x 3 grids alone: on a larger one node (3, 3) is
// not the far corner. For degenerate_grid the x range ends at 0, not at half_width.
Extents corners(const TerrainGrid& g) { return {g.x(1, 1), g.x(3, 3), g.y(1, 1), g.y(3, 3)}; }

struct Surface {
  Array2D<float> xg, yg, zg;
  Surface(const std::vector<float>& xs, const std::vector<float>& ys) {
    auto ni = static_cast<std::int32_t>(xs.size());
    auto nj = static_cast<std::int32_t>(ys.size());
    xg.allocate(ni, nj);
    yg.allocate(ni, nj);
    zg.allocate(ni, nj);
    for (std::int32_t j = 1; j <= nj; ++j) {
      for (std::int32_t i = 1; i <= ni; ++i) {
        xg(i, j) = xs[static_cast<std::size_t>(i - 1)];
        yg(i, j) = ys[static_cast<std::size_t>(j - 1)];
        // No test expects this height, so a node the sampler leaves unwritten fails against a
        // literal.
        zg(i, j) = 12345.0f;
      }
    }
  }
};

struct Outcome {
  Status status;
  std::string console;
};

// The mesoscale grid is passed whatever ibcs is, so runs with ibcs = 0 also show that it has no
// influence there.
Outcome sample(std::int32_t ibcs, float alfalayer, const Rotation& rot, Surface& s,
               const TerrainGrid& fine, const TerrainGrid& meso, int threads = 1) {
  RunParameters p;
  p.ibcs = ibcs;
  p.alfalayer = alfalayer;
  Extents fe = corners(fine);
  Extents me = corners(meso);
  std::ostringstream out;
  Console console(out);
  const CellLocator fine_locator(fine, threads);
  const CellLocator meso_locator(meso, threads);
  Status st = sample_terrain(p, rot, s.xg, s.yg, fine_locator, fe, &meso_locator, &me, console,
                             s.zg, threads);
  // Must come before out.str(), so that text the console may still hold is part of the result.
  console.flush();
  return {st, out.str()};
}

// The weight depends on the distance to the nearest surface edge, here at +-200. With a width of
// 100, node (2, 3) is 50 in, the middle of the layer: 0.5 * 10 + 0.5 * 30 = 20. At distance 0 the
// mesoscale height stands alone, at 200 the fine one.
TEST(SampleTerrain, HeightChoiceAndBlendAcrossTheLayer) {
  constexpr float kFine = 10.0f;
  constexpr float kMeso = 30.0f;
  struct Row {
    float ht, hm, alfalayer;
    float edge, half, interior;  // i = 1, 50 from the edge, 200 from every edge
  };
  // A height of -998.0 is still blended: 0.5 * 10 + 0.5 * -998 = -494. In the last row the weight
  // of -4.54e-5 gives 30 + 20 * 4.54e-5 = 30.0009, written as a hexadecimal literal to pin the
  // exact bits.
  const Row rows[] = {
      {kFine, kMeso, 100.0f, kMeso, 20.0f, kFine},
      {kFine, kMeso, 0.0f, kFine, kFine, kFine},
      {kFine, kMeso, -0.0f, kFine, kFine, kFine},
      {-999.0f, kMeso, 100.0f, kMeso, kMeso, kMeso},
      {-999.0f, kMeso, 0.0f, kMeso, kMeso, kMeso},
      {kFine, -999.0f, 100.0f, kFine, kFine, kFine},
      {kFine, -999.0f, 0.0f, kFine, kFine, kFine},
      {-999.0f, -999.0f, 100.0f, -999.0f, -999.0f, -999.0f},
      {-999.0f, -999.0f, 0.0f, -999.0f, -999.0f, -999.0f},
      {kFine, -998.0f, 100.0f, -998.0f, -494.0f, kFine},  // -998 itself is a height
      {kFine, kMeso, std::nanf(""), kFine, kFine, kFine},
      {kFine, -998.25f, 100.0f, kFine, kFine, kFine},  // just below -998: missing
      {-998.25f, kMeso, 100.0f, kMeso, kMeso, kMeso},
      // Only zero turns the layer off: a negative width blends, with a weight of 0 at the edge
      // and -4.54e-5 inside (tanh(-10) / tanh(5) rounds just below -1).
      {kFine, kMeso, -100.0f, kMeso, 0x1.e003b8p+4f, 0x1.e003b8p+4f},
  };
  // A quarter turn: distances measured on the turned positions would put node (2, 3) on an
  // edge.
  const Rotation quarter{1.0f, 0.0f};
  for (const Row& r : rows) {
    // Even after the quarter turn the outermost nodes, at 200, stay inside the fine grid's 250,
    // which is why the console must stay empty.
    Surface s({-200.0f, -150.0f, 0.0f, 150.0f, 200.0f}, {-200.0f, -150.0f, 0.0f, 150.0f, 200.0f});
    Outcome run =
        sample(1, r.alfalayer, quarter, s, flat_grid(250.0f, r.ht), flat_grid(300.0f, r.hm));
    ASSERT_TRUE(run.status.is_ok());
    EXPECT_EQ(run.console, "");
    std::string row = "ht " + std::to_string(r.ht) + " hm " + std::to_string(r.hm) + " alfalayer " +
                      std::to_string(r.alfalayer);
    // Nodes (1, 3) and (3, 5) lie on the edges x = -200 and y = 200, and (2, 3) and (3, 4) are 50
    // in from those. A distance measured along one direction alone would fail one of each pair.
    EXPECT_EQ(s.zg(1, 3), r.edge) << row;
    EXPECT_EQ(s.zg(3, 5), r.edge) << row;
    EXPECT_EQ(s.zg(2, 3), r.half) << row;
    EXPECT_EQ(s.zg(3, 4), r.half) << row;
    EXPECT_EQ(s.zg(3, 3), r.interior) << row;
  }
}

TEST(SampleTerrain, NodesOutsideTheGridsAreReportedInNodeOrder) {
  // Fine grid spans +-250, mesoscale +-300; x = 280 and y = 320 leave one or both.
  TerrainGrid fine = flat_grid(250.0f, 10.0f);
  TerrainGrid meso = flat_grid(300.0f, 30.0f);
  const Rotation none{0.0f, 1.0f};

  // Node (3, 1) at (280, 0) leaves the fine grid alone: one line, and the mesoscale height 30.
  // Nodes at y = 320 leave both: two lines, mesoscale first, and -999.0. The layer width is 0, so
  // elsewhere the fine height is taken as it stands.
  Surface blended({-200.0f, 0.0f, 280.0f}, {0.0f, 320.0f});
  Outcome run = sample(1, 0.0f, none, blended, fine, meso);
  ASSERT_TRUE(run.status.is_ok());
  EXPECT_EQ(run.console,
            " error, point outside mesoscale surf           1           2\n"
            " error, point out outside topo.dat           1           2\n"
            " error, point outside mesoscale surf           2           2\n"
            " error, point out outside topo.dat           2           2\n"
            " error, point out outside topo.dat           3           1\n"
            " error, point outside mesoscale surf           3           2\n"
            " error, point out outside topo.dat           3           2\n");
  const float blended_z[3][2] = {{10.0f, -999.0f}, {10.0f, -999.0f}, {30.0f, -999.0f}};
  for (int i = 1; i <= 3; ++i) {
    for (int j = 1; j <= 2; ++j) EXPECT_EQ(blended.zg(i, j), blended_z[i - 1][j - 1]) << i << j;
  }

  // y = 250 lies exactly on the fine grid's edge and counts as inside. The mesoscale grid covers x
  // = 280, yet with ibcs = 0 those nodes get -999.0.
  Surface alone({-200.0f, 0.0f, 280.0f}, {0.0f, 250.0f});
  run = sample(0, 0.0f, none, alone, fine, meso);
  ASSERT_TRUE(run.status.is_ok());
  EXPECT_EQ(run.console,
            " error, point out           3           1\n"
            " error, point out           3           2\n");
  const float alone_z[3][2] = {{10.0f, 10.0f}, {10.0f, 10.0f}, {-999.0f, -999.0f}};
  for (int i = 1; i <= 3; ++i) {
    for (int j = 1; j <= 2; ++j) EXPECT_EQ(alone.zg(i, j), alone_z[i - 1][j - 1]) << i << j;
  }
}

// Last column given twice: the cells of column 2 have no width, and a height looked up on
// the grid's east edge is 0 / 0.
TerrainGrid degenerate_grid(float half_width, float height) {
  TerrainGrid g = flat_grid(half_width, height);
  // The columns end up at -half_width, 0 and 0, so a node at x = 0 sits on the grid's east edge
  // and is still looked up.
  for (int j = 1; j <= 3; ++j) g.x(3, j) = g.x(2, j);
  return g;
}

// Node (3, 1) at x = 100 lies beyond a degenerate grid and would print a line of its own. Its
// absence from the expected text shows that nothing after the failing node (2, 1) reaches the
// console.
TEST(SampleTerrain, NonFiniteHeightStopsTheRunAtTheFirstLookupThatGivesIt) {
  const Rotation none{0.0f, 1.0f};
  struct Row {
    const char* name;
    std::int32_t ibcs;
    bool fine_degenerate, meso_degenerate;
    const char* console;  // lines printed before the stop stay
    const char* report;
    bool missing_corner = false;  // the degenerate cell also has a -999.0 corner
  };
  // All rows use a layer width of 0, so the mesoscale height would be dropped in favour of the
  // fine one; a mesoscale lookup that is not finite must stop the run all the same.
  const Row rows[] = {
      {"fine alone", 0, true, false, " error, point out           1           1\n",
       "topography/roug.dat: the height at surface node (2, 1) is not finite: terrain cell (2, 2)"},
      {"meso looked up first", 1, true, true,
       " error, point outside mesoscale surf           1           1\n"
       " error, point out outside topo.dat           1           1\n",
       "topography/topo.wrf: the height at surface node (2, 1) is not finite: terrain cell (2, 2)"},
      {"meso unused, still checked", 1, false, true,
       " error, point outside mesoscale surf           1           1\n"
       " error, point out outside topo.dat           1           1\n",
       "topography/topo.wrf: the height at surface node (2, 1) is not finite"},
      {"fine in a blended run", 1, true, false,
       " error, point outside mesoscale surf           1           1\n"
       " error, point out outside topo.dat           1           1\n",
       "topography/roug.dat: the height at surface node (2, 1) is not finite"},
      {"missing corner, fine alone", 0, true, false, " error, point out           1           1\n",
       "topography/roug.dat: the height at surface node (2, 1) is not finite: terrain cell (2, 2)",
       true},
      {"missing corner, blended", 1, true, true,
       " error, point outside mesoscale surf           1           1\n"
       " error, point out outside topo.dat           1           1\n",
       "topography/topo.wrf: the height at surface node (2, 1) is not finite: terrain cell (2, 2)",
       true},
  };
  for (const Row& r : rows) {
    // Node (1, 1) lies outside both grids, node (2, 1) on the east edge of the degenerate one.
    Surface s({-400.0f, 0.0f, 100.0f}, {-100.0f});
    TerrainGrid fine =
        r.fine_degenerate ? degenerate_grid(250.0f, 10.0f) : flat_grid(250.0f, 10.0f);
    TerrainGrid meso =
        r.meso_degenerate ? degenerate_grid(250.0f, 30.0f) : flat_grid(250.0f, 30.0f);
    // Reports name a grid by its file, and these names tell a fine failure from a mesoscale one.
    fine.file = "topography/roug.dat";
    meso.file = "topography/topo.wrf";
    // These rows expect the same reports as their counterparts without the corner, because the
    // finiteness check comes before the missing-height rule.
    if (r.missing_corner) fine.z(3, 3) = meso.z(3, 3) = -999.0f;
    Outcome run = sample(r.ibcs, 0.0f, none, s, fine, meso);
    EXPECT_EQ(run.status.exit_status(), kExitIo) << r.name;
    // rfind from position 0 can match at the start alone, so this is a prefix test: text after the
    // expected opening is left free.
    EXPECT_EQ(run.status.report().rfind(r.report, 0), 0u) << r.name << ": " << run.status.report();
    EXPECT_EQ(run.console, r.console) << r.name;
  }
}

// Many blocks of nodes, some outside the grids, and (with a degenerate grid) a failure in the
// middle of the run and more after it: heights, console lines and the report of a one-thread
// run with every thread count.
// Every height bit for bit as the one-thread run gave it.
void expect_same_heights(const Surface& got, const Surface& want) {
  // A failed ASSERT leaves this helper, not the calling test, which goes on with its next
  // comparison.
  ASSERT_EQ(got.zg.size(), want.zg.size());
  for (std::size_t k = 0; k < got.zg.size(); ++k) {
    // Bit patterns tell 0.0 from -0.0 and let identical NaNs match; a float comparison does
    // neither.
    ASSERT_EQ(std::bit_cast<std::uint32_t>(got.zg.data()[k]),
              std::bit_cast<std::uint32_t>(want.zg.data()[k]))
        << "node " << k;
  }
}

// 70 x 55 = 3850 nodes, x from -400 to 290 and y from -300 to 294. Nodes with x below -330 are
// outside both grids. x = 0 occurs exactly, at i = 41, the degenerate grid's east edge, so that
// run fails with 29 columns still to come.
TEST(SampleTerrain, AnyThreadCountGivesTheOneThreadRun) {
  const Rotation turn{std::sin(0.4f), std::cos(0.4f)};
  std::vector<float> xs;
  std::vector<float> ys;
  for (int k = 0; k < 70; ++k) xs.push_back(-400.0f + 10.0f * static_cast<float>(k));
  for (int k = 0; k < 55; ++k) ys.push_back(-300.0f + 11.0f * static_cast<float>(k));
  for (std::int32_t ibcs : {0, 1}) {
    for (bool degenerate : {false, true}) {
      TerrainGrid fine = degenerate ? degenerate_grid(250.0f, 10.0f) : flat_grid(250.0f, 0.0f);
      for (int j = 1; j <= 3; ++j) {
        // Heights run from 10 at node (1, 1) to 30 at (3, 3), so a node that received another
        // node's height would show.
        for (int i = 1; i <= 3; ++i) fine.z(i, j) = static_cast<float>(7 * i + 3 * j);
      }
      const TerrainGrid meso = flat_grid(330.0f, 30.0f);
      Surface one(xs, ys);
      Outcome want = sample(ibcs, 40.0f, Rotation{0.0f, 1.0f}, one, fine, meso, 1);
      EXPECT_EQ(want.status.is_ok(), !degenerate);
      for (int threads : {2, 3, 16}) {
        SCOPED_TRACE("ibcs " + std::to_string(ibcs) + (degenerate ? ", degenerate" : "") +
                     ", threads " + std::to_string(threads));
        Surface s(xs, ys);
        Outcome got = sample(ibcs, 40.0f, Rotation{0.0f, 1.0f}, s, fine, meso, threads);
        EXPECT_EQ(got.status.is_ok(), want.status.is_ok());
        EXPECT_EQ(got.status.exit_status(), want.status.exit_status());
        EXPECT_EQ(got.status.report(), want.status.report());
        EXPECT_EQ(got.console, want.console);
        // After a failure the status, report and console must agree, but the heights of a stopped
        // run are not compared.
        if (!degenerate) expect_same_heights(s, one);
        Surface t(xs, ys);
        Outcome turned = sample(ibcs, 40.0f, turn, t, fine, meso, threads);
        Surface t1(xs, ys);
        // Turned positions need not meet the column without width exactly, so success is not
        // assumed: the one-thread run with the same turn decides what is expected.
        Outcome turned_one = sample(ibcs, 40.0f, turn, t1, fine, meso, 1);
        EXPECT_EQ(turned.console, turned_one.console);
        EXPECT_EQ(turned.status.is_ok(), turned_one.status.is_ok());
        EXPECT_EQ(turned.status.report(), turned_one.status.report());
        if (turned_one.status.is_ok()) expect_same_heights(t, t1);
      }
    }
  }
}

// The height is the turned x plus 1000, linear in x, so interpolation gives it back. With sine 1
// and cosine 0 the turned x is -y: y = 20 gives 980, where the unturned node (1, 1) would give
// 1010.
TEST(SampleTerrain, FineHeightIsTakenAtTheTurnedPosition) {
  TerrainGrid fine = flat_grid(250.0f, 0.0f);
  for (int j = 1; j <= 3; ++j) {
    for (int i = 1; i <= 3; ++i) fine.z(i, j) = fine.x(i, j) + 1000.0f;
  }
  TerrainGrid meso = flat_grid(300.0f, 0.0f);
  Surface s({10.0f, 125.0f}, {20.0f, -150.0f});
  Outcome run = sample(0, 0.0f, Rotation{1.0f, 0.0f}, s, fine, meso);
  ASSERT_TRUE(run.status.is_ok());
  EXPECT_EQ(s.zg(1, 1), 980.0f);         // (10, 20) turns to (-20, 10)
  EXPECT_FLOAT_EQ(s.zg(2, 1), 980.0f);   // (125, 20) turns to (-20, 125)
  EXPECT_FLOAT_EQ(s.zg(1, 2), 1150.0f);  // (10, -150) turns to (150, 10)
}

// 8 x 6 nodes 10 apart, from (-35, -25), with heights that vary in both directions, so that a
// blend with -999.0 would show.
TerrainGrid sloped_grid() {
  TerrainGrid g;
  for (Array2D<float>* a : {&g.x, &g.y, &g.z}) a->allocate(8, 6);
  for (int j = 1; j <= 6; ++j) {
    for (int i = 1; i <= 8; ++i) {
      g.x(i, j) = 10.0f * static_cast<float>(i - 1) - 35.0f;
      g.y(i, j) = 10.0f * static_cast<float>(j - 1) - 25.0f;
      g.z(i, j) = 100.0f + 3.0f * static_cast<float>(i) + 7.0f * static_cast<float>(j);
    }
  }
  return g;
}

// The nodes given -999.0, as (i, j).
using Patch = std::vector<std::pair<int, int>>;

// Works on its own copy, so the caller's grid keeps its heights.
TerrainGrid with_patch(TerrainGrid g, const Patch& patch) {
  for (auto [i, j] : patch) g.z(i, j) = -999.0f;
  return g;
}

// Whether the cell of sloped_grid that holds (x, y), off every grid line, has a patch corner.
bool on_patch(const Patch& patch, float x, float y) {
  // ci and cj number a cell by its low corner node. For (-0.2, -2.5), 34.8 / 10 and 22.5 / 10
  // floor to 3 and 2, giving cell (4, 3), with corners at i = 4, 5 and j = 3, 4. The point must
  // lie inside the grid.
  const int ci = static_cast<int>(std::floor((x + 35.0f) / 10.0f)) + 1;
  const int cj = static_cast<int>(std::floor((y + 25.0f) / 10.0f)) + 1;
  for (auto [i, j] : patch) {
    // Returns at the first hit, so a cell with several patch corners still counts once.
    if ((i == ci || i == ci + 1) && (j == cj || j == cj + 1)) return true;
  }
  return false;
}

struct PatchRun {
  Status status = Status::ok();
  std::string console;
  // Not a possible count, so a run that never writes the counter cannot pass for one that found
  // nothing.
  std::int64_t missing_cells = -1;
};

PatchRun sample_patch(std::int32_t ibcs, float alfalayer, Surface& s, const TerrainGrid& fine,
                      const TerrainGrid& meso, int threads = 1) {
  RunParameters p;
  p.ibcs = ibcs;
  p.alfalayer = alfalayer;
  // Written out because corners() reads node (3, 3), which in sloped_grid is at (-15, -5), not the
  // far corner. The mesoscale grid still has to be 3 x 3.
  const Extents fe{-35.0f, 35.0f, -25.0f, 25.0f};
  const Extents me = corners(meso);
  std::ostringstream out;
  Console console(out);
  PatchRun r;
  const CellLocator fine_locator(fine, threads);
  const CellLocator meso_locator(meso, threads);
  r.status = sample_terrain(p, Rotation{0.0f, 1.0f}, s.xg, s.yg, fine_locator, fe, &meso_locator,
                            &me, console, s.zg, threads, &r.missing_cells);
  console.flush();
  r.console = out.str();
  return r;
}

std::uint32_t bits(float v) { return std::bit_cast<std::uint32_t>(v); }

// A lookup whose cell has a -999.0 corner gives the missing height, and the node takes what the
// table gives for it; every other node keeps the bits it has without the patch.
TEST(SampleTerrain, CellsWithAMissingCornerGiveTheMissingHeight) {
  // Nodes off the grid lines, at every distance from the patch.
  std::vector<float> xs;
  std::vector<float> ys;
  // x runs to 32.6 and y to 22.7, inside the fine grid, so no node prints a line. A node on a grid
  // line would belong to two cells, and on_patch could then disagree with the lookup.
  for (int k = 0; k < 17; ++k) xs.push_back(-33.0f + 4.1f * static_cast<float>(k));
  for (int k = 0; k < 12; ++k) ys.push_back(-23.5f + 4.2f * static_cast<float>(k));
  const TerrainGrid meso = flat_grid(60.0f, 40.0f);
  TerrainGrid meso_sloped = flat_grid(60.0f, 40.0f);
  for (int j = 1; j <= 3; ++j) {
    // Heights vary from 45 to 85, so a mesoscale height taken at the wrong position would show in
    // the blended runs.
    for (int i = 1; i <= 3; ++i) meso_sloped.z(i, j) = 40.0f + 5.0f * static_cast<float>(i * j);
  }
  struct Row {
    const char* name;
    Patch patch;
  };
  // Node (4, 3) spoils the four cells around it, (1, 5) and (5, 6) two each, and the corner (8, 1)
  // one. The block of four nodes spoils nine cells, some through several corners.
  const Row rows[] = {
      {"interior node", {{4, 3}}},
      {"border nodes", {{1, 5}, {8, 1}, {5, 6}}},
      {"interior block and a corner", {{3, 3}, {4, 3}, {3, 4}, {4, 4}, {1, 1}}},
  };
  for (const Row& r : rows) {
    for (int threads : {1, 3}) {
      const TerrainGrid fine = with_patch(sloped_grid(), r.patch);
      SCOPED_TRACE(std::string(r.name) + ", threads " + std::to_string(threads));
      std::int64_t expected_count = 0;
      for (float x : xs) {
        for (float y : ys) expected_count += on_patch(r.patch, x, y) ? 1 : 0;
      }
      // Without a node on the patch the comparisons below would prove nothing about missing cells.
      ASSERT_GT(expected_count, 0);

      // ibcs = 0: -999.0.
      Surface plain(xs, ys);
      // The unpatched reference uses one thread, so the three-thread runs are held to the same
      // bits.
      ASSERT_TRUE(sample_patch(0, 0.0f, plain, sloped_grid(), meso).status.is_ok());
      Surface got(xs, ys);
      PatchRun run = sample_patch(0, 0.0f, got, fine, meso, threads);
      ASSERT_TRUE(run.status.is_ok());
      EXPECT_EQ(run.console, "");
      EXPECT_EQ(run.missing_cells, expected_count);

      // ibcs = 1 with a layer: the mesoscale height, unblended.
      Surface blend_plain(xs, ys);
      // The y range is 46.2 long, so no node is more than 23.1 from an edge and all lie in the 30
      // wide layer. A node on the patch must therefore leave the blend and take the full mesoscale
      // height.
      ASSERT_TRUE(sample_patch(1, 30.0f, blend_plain, sloped_grid(), meso_sloped).status.is_ok());
      Surface meso_only(xs, ys);  // every fine height missing: the mesoscale height everywhere
      TerrainGrid no_fine = sloped_grid();
      for (std::size_t k = 0; k < no_fine.z.size(); ++k) no_fine.z.data()[k] = -999.0f;
      ASSERT_TRUE(sample_patch(1, 30.0f, meso_only, no_fine, meso_sloped).status.is_ok());
      Surface blend_got(xs, ys);
      PatchRun blend_run = sample_patch(1, 30.0f, blend_got, fine, meso_sloped, threads);
      ASSERT_TRUE(blend_run.status.is_ok());
      EXPECT_EQ(blend_run.missing_cells, expected_count);

      for (std::int32_t i = 1; i <= got.zg.ni(); ++i) {
        for (std::int32_t j = 1; j <= got.zg.nj(); ++j) {
          const bool missing = on_patch(r.patch, got.xg(i, j), got.yg(i, j));
          SCOPED_TRACE("node " + std::to_string(i) + ", " + std::to_string(j));
          EXPECT_EQ(bits(got.zg(i, j)), bits(missing ? -999.0f : plain.zg(i, j)));
          EXPECT_EQ(bits(blend_got.zg(i, j)),
                    bits(missing ? meso_only.zg(i, j) : blend_plain.zg(i, j)));
        }
      }
    }
  }
}

// A -999.0 corner of the mesoscale grid: those nodes take the fine height without a blend, and
// where the fine cell is missing too, -999.0. The count is of nodes, not of lookups.
TEST(SampleTerrain, MesoscaleCellWithAMissingCornerGivesTheFineHeight) {
  std::vector<float> xs;
  std::vector<float> ys;
  for (int k = 0; k < 17; ++k) xs.push_back(-33.0f + 4.1f * static_cast<float>(k));
  for (int k = 0; k < 12; ++k) ys.push_back(-23.5f + 4.2f * static_cast<float>(k));
  TerrainGrid meso = flat_grid(60.0f, 40.0f);
  // Spoils the cell from (-60, -60) to (0, 0). No node has x = 0 or y = 0, the nearest being -0.2
  // and -2.5, so the sign test below picks exactly its 9 x 6 = 54 nodes.
  meso.z(1, 1) = -999.0f;     // the cell x < 0, y < 0
  const Patch patch{{5, 4}};  // its cells lie in x > 0, y > 0: no node meets both
  const Patch both{{3, 2}};   // cells in x < 0, y < 0
  for (const Patch& p : {patch, both}) {
    const TerrainGrid fine = with_patch(sloped_grid(), p);
    Surface fine_alone(xs, ys);
    ASSERT_TRUE(sample_patch(0, 0.0f, fine_alone, fine, meso).status.is_ok());
    Surface plain(xs, ys);
    TerrainGrid meso_plain = flat_grid(60.0f, 40.0f);
    // The same patched fine grid with an intact mesoscale grid: this already holds the mesoscale
    // height where the fine cell alone is missing, so the loop below overrides just the nodes
    // whose mesoscale cell is missing.
    ASSERT_TRUE(sample_patch(1, 30.0f, plain, fine, meso_plain).status.is_ok());
    Surface got(xs, ys);
    PatchRun run = sample_patch(1, 30.0f, got, fine, meso);
    ASSERT_TRUE(run.status.is_ok());
    std::int64_t count = 0;
    for (std::int32_t i = 1; i <= got.zg.ni(); ++i) {
      for (std::int32_t j = 1; j <= got.zg.nj(); ++j) {
        const float x = got.xg(i, j);
        const float y = got.yg(i, j);
        const bool meso_missing = x < 0.0f && y < 0.0f;
        const bool fine_missing = on_patch(p, x, y);
        // A node missing in both grids adds 1, not 2.
        count += meso_missing || fine_missing ? 1 : 0;
        SCOPED_TRACE("node " + std::to_string(i) + ", " + std::to_string(j));
        float want = plain.zg(i, j);
        if (meso_missing) want = fine_missing ? -999.0f : fine_alone.zg(i, j);
        EXPECT_EQ(bits(got.zg(i, j)), bits(want));
      }
    }
    EXPECT_EQ(run.missing_cells, count);
  }
  // Without any such cell the count is zero.
  Surface s(xs, ys);
  PatchRun run = sample_patch(1, 30.0f, s, sloped_grid(), flat_grid(60.0f, 40.0f));
  ASSERT_TRUE(run.status.is_ok());
  // Zero rather than the initial -1: the counter is written even when no such cell is met.
  EXPECT_EQ(run.missing_cells, 0);
}

// Fine and mesoscale heights at the top of single precision: a weight just outside 0..1 (a
// negative layer width) makes the blend infinite, which may not reach a file.
TEST(SampleTerrain, BlendThatIsNotFiniteStopsTheRun) {
  const float top = std::numeric_limits<float>::max();
  TerrainGrid fine = flat_grid(250.0f, 1.0e38f);
  TerrainGrid meso = flat_grid(300.0f, top);
  fine.file = "topography/roug.dat";
  meso.file = "topography/topo.wrf";
  // Node (1, 1) lies on the edge (weight 0: the mesoscale height), node (2, 1) inside.
  Surface s({-200.0f, 0.0f, 200.0f}, {-200.0f, 0.0f, 200.0f});
  Outcome run = sample(1, -100.0f, Rotation{0.0f, 1.0f}, s, fine, meso);
  EXPECT_EQ(run.status.exit_status(), kExitIo);
  EXPECT_EQ(run.status.report(),
            "the height at surface node (2, 2) is not finite: the blend of the fine height 1e+38 "
            "(topography/roug.dat) and the mesoscale height 3.4028235e+38 (topography/topo.wrf) "
            "lies beyond single precision");
  EXPECT_EQ(run.console, "");
  // Weight 0 leaves the largest float as it is, and a height written before the stop stays in the
  // array.
  EXPECT_EQ(s.zg(1, 1), top);
}

TEST(SampleTerrain, OtherModesGiveAFlatSurfaceSilently) {
  TerrainGrid fine = flat_grid(250.0f, 10.0f);
  TerrainGrid meso = flat_grid(300.0f, 30.0f);
  for (std::int32_t ibcs : {2, -1}) {
    // x = 900 and y = 320 lie outside both grids, so any lookup there would print a line and break
    // the check for an empty console.
    Surface s({-200.0f, 0.0f, 900.0f}, {0.0f, 320.0f});
    Outcome run = sample(ibcs, 100.0f, Rotation{0.0f, 1.0f}, s, fine, meso);
    ASSERT_TRUE(run.status.is_ok());
    EXPECT_EQ(run.console, "");
    for (int i = 1; i <= 3; ++i) {
      for (int j = 1; j <= 2; ++j) {
        EXPECT_EQ(s.zg(i, j), 0.0f);
        // 0.0 and -0.0 compare equal, so the sign needs a check of its own.
        EXPECT_FALSE(std::signbit(s.zg(i, j)));
      }
    }
  }
}

}  // namespace
}  // namespace surfgen
