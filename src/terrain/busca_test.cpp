#include "terrain/busca.h"

#include <gtest/gtest.h>

#include <algorithm>

#include <cmath>
#include <random>
#include <sstream>

namespace surfgen {
namespace {

// 3 x 3 nodes at x = 0, 10, 20 along i and y = 0, 10, 20 along j.
TerrainGrid grid3(float (*height)(int, int)) {
  TerrainGrid g;
  g.x.allocate(3, 3);
  g.y.allocate(3, 3);
  g.z.allocate(3, 3);
  for (int j = 1; j <= 3; ++j) {
    for (int i = 1; i <= 3; ++i) {
      g.x(i, j) = static_cast<float>(10 * (i - 1));
      g.y(i, j) = static_cast<float>(10 * (j - 1));
      g.z(i, j) = height(i, j);
    }
  }
  return g;
}

float linear(int i, int j) { return static_cast<float>(i + 10 * j); }
// Not bilinear, so a height taken from the wrong cell shows.
float curved(int i, int j) { return static_cast<float>(i * i + 10 * j * j); }

struct Case {
  float px, py, pz;
  const char* why;
};

void expect_heights(const TerrainGrid& g, std::initializer_list<Case> cases) {
  CellLocator locator(g);
  for (const Case& c : cases) {
    std::ostringstream out;
    Console console(out);
    float pz = -12345.0f;
    Status s = busca(c.px, c.py, pz, locator, console);
    console.flush();
    EXPECT_TRUE(s.is_ok()) << c.why;
    EXPECT_EQ(pz, c.pz) << c.why << " at (" << c.px << ", " << c.py << ")";
    EXPECT_EQ(out.str(), "") << c.why;
  }
}

TEST(Busca, InteriorCasesOnTheLinearGrid) {
  expect_heights(grid3(linear),
                 {
                     {12.0f, 7.0f, 19.2f, "fourth candidate holds the point"},
                     {10.0f, 10.0f, 22.0f, "on a node: upper-right corner of candidate 1"},
                     {5.0f, 15.0f, 26.5f, "four-way tie goes to the last node"},
                     {10.0f, 5.0f, 17.0f, "on a grid line, tie to the later node"},
                     {3.0f, 3.0f, 14.300001f, "corner anchor, only candidate 3 in the grid"},
                 });
}

TEST(Busca, PointsOnTheBorderRowsAndColumnsGetTheirOwnCell) {
  expect_heights(grid3(curved),
                 {
                     {20.0f, 5.0f, 34.0f, "last column, between z(3,1) and z(3,2)"},
                     {5.0f, 20.0f, 92.5f, "last row, between z(1,3) and z(2,3)"},
                     {20.0f, 20.0f, 99.0f, "far corner node"},
                     {0.0f, 0.0f, 11.0f, "first corner node"},
                     {0.0f, 5.0f, 26.0f, "first column: no candidate inside"},
                     {5.0f, 0.0f, 12.5f, "first row: no candidate inside"},
                     {20.0f, 15.0f, 74.0f, "last column, upper half"},
                 });
}

TEST(Busca, NanPointStopsWithErrorType1) {
  TerrainGrid g = grid3(linear);
  CellLocator locator(g);
  std::ostringstream out;
  Console console(out);
  float pz = 7.0f;
  Status s = busca(std::nanf(""), 5.0f, pz, locator, console);
  console.flush();
  EXPECT_FALSE(s.is_ok());
  EXPECT_EQ(s.exit_status(), kExitStopped);
  EXPECT_EQ(s.report(), "");
  EXPECT_EQ(out.str(), " ERROR type 1\n");
  EXPECT_EQ(pz, 7.0f);
}

// Query values that hit every branch: nodes exactly, between nodes, both ends, beyond, NaN.
std::vector<float> probes(const std::vector<float>& v, std::mt19937& rng) {
  std::vector<float> p(v.begin(), v.end());
  std::uniform_real_distribution<float> u(0.0f, 1.0f);
  for (std::size_t k = 0; k + 1 < v.size(); ++k) {
    p.push_back(v[k] + (v[k + 1] - v[k]) * u(rng));
    p.push_back(std::nextafter(v[k + 1], -INFINITY));
  }
  p.push_back(v.front() - 1.0f);
  p.push_back(v.back() + 1.0f);
  p.push_back(std::nanf(""));
  return p;
}

// Strictly increasing lines, and lines with runs of equal neighbours (a column of nodes given
// twice, as overlapping tiles give), where the scan's answer is the last index of a run.
TEST(Busca, GallopingGivesTheScansFirstGuess) {
  std::mt19937 rng(12345);
  std::uniform_real_distribution<float> step(0.01f, 50.0f);
  std::uniform_int_distribution<int> repeat(0, 3);
  for (int n : {2, 3, 7, 64, 1001})
  for (bool equal_neighbours : {false, true}) {
    std::vector<float> v(static_cast<std::size_t>(n));
    float x = -300.0f;
    for (float& e : v) e = (equal_neighbours && repeat(rng) == 0 && x > -300.0f) ? x : (x += step(rng));
    std::int32_t hint = 1;
    std::vector<float> points = probes(v, rng);
    // In order (the hint is close) and shuffled (it is anywhere).
    std::vector<float> shuffled = points;
    std::shuffle(shuffled.begin(), shuffled.end(), rng);
    points.insert(points.end(), shuffled.begin(), shuffled.end());
    for (float p : points) {
      std::int32_t scan = first_guess_scan(v.data(), n, p);
      std::int32_t fresh = 1;
      EXPECT_EQ(first_guess_hinted(v.data(), n, p, fresh), scan) << "n=" << n << " p=" << p;
      EXPECT_EQ(first_guess_hinted(v.data(), n, p, hint), scan) << "n=" << n << " p=" << p;
    }
  }
}

TEST(Busca, OnlyMiddleLinesThatTurnBackUseTheScan) {
  TerrainGrid g = grid3(linear);
  g.x(2, 1) = 25.0f;  // middle row is j = 1: 0, 25, 20
  g.y(1, 2) = 30.0f;  // middle column is i = 1: 0, 30, 20
  CellLocator locator(g);
  EXPECT_FALSE(locator.row_ordered);
  EXPECT_FALSE(locator.column_ordered);

  TerrainGrid h = grid3(linear);
  CellLocator plain(h);
  EXPECT_TRUE(plain.row_ordered);
  EXPECT_TRUE(plain.column_ordered);

  TerrainGrid d = grid3(linear);
  d.x(3, 1) = d.x(2, 1);  // a node given twice: 0, 10, 10
  d.y(1, 3) = d.y(1, 2);
  CellLocator twice(d);
  EXPECT_TRUE(twice.row_ordered);
  EXPECT_TRUE(twice.column_ordered);

  // On 0, 25, 20, 30 the last passing index wins: 22 passes at i = 1 and i = 3.
  const float row[] = {0.0f, 25.0f, 20.0f, 30.0f};
  EXPECT_EQ(first_guess_scan(row, 4, 22.0f), 3);
  EXPECT_EQ(first_guess_scan(row, 4, 10.0f), 1);
  EXPECT_EQ(first_guess_scan(row, 4, 30.0f), 3);
  EXPECT_EQ(first_guess_scan(row, 4, -1.0f), 1);
  EXPECT_EQ(first_guess_scan(row, 4, std::nanf("")), -1);
}

TEST(Busca, NearestNodeTiesGoToTheLaterNode) {
  TerrainGrid g = grid3(linear);
  std::int32_t ia = -1;
  std::int32_t ja = -1;
  nearest_node(g, 5.0f, 5.0f, 1, 3, 1, 3, ia, ja);
  EXPECT_EQ(ia, 2);
  EXPECT_EQ(ja, 2);
  nearest_node(g, 5.0f, 0.0f, 1, 3, 1, 3, ia, ja);
  EXPECT_EQ(ia, 2);
  EXPECT_EQ(ja, 1);
  ia = ja = -1;
  nearest_node(g, std::nanf(""), 0.0f, 1, 3, 1, 3, ia, ja);
  EXPECT_EQ(ia, -1);
  EXPECT_EQ(ja, -1);
}

TEST(Busca, FastNearestNodeMatchesTheWalkOnTiesNanAndHugeValues) {
  std::mt19937 rng(777);
  std::uniform_int_distribution<int> coord(0, 6);  // few distinct values: many ties
  std::uniform_int_distribution<int> pick(0, 40);
  constexpr int n = 14;
  TerrainGrid g;
  for (Array2D<float>* a : {&g.x, &g.y, &g.z}) a->allocate(n, n);
  for (int trial = 0; trial < 3000; ++trial) {
    for (std::size_t k = 0; k < g.x.size(); ++k) {
      int r = pick(rng);
      g.x.data()[k] = r == 0 ? std::nanf("") : r == 1 ? 3e20f : 0.5f * static_cast<float>(coord(rng));
      g.y.data()[k] = 0.5f * static_cast<float>(coord(rng));
    }
    std::uniform_int_distribution<int> start(1, n);
    int i0 = start(rng);
    int j0 = start(rng);
    int i1 = std::min(n, i0 + pick(rng) % 11);
    int j1 = std::min(n, j0 + pick(rng) % 11);
    float px = 0.25f * static_cast<float>(coord(rng) + coord(rng));
    float py = trial % 97 == 0 ? 2e16f : 0.25f * static_cast<float>(coord(rng) + coord(rng));
    std::int32_t fast_i = -7, fast_j = -8, walk_i = -7, walk_j = -8;
    nearest_node(g, px, py, i0, i1, j0, j1, fast_i, fast_j);
    nearest_node_scan(g, px, py, i0, i1, j0, j1, walk_i, walk_j);
    ASSERT_EQ(fast_i, walk_i) << "trial " << trial;
    ASSERT_EQ(fast_j, walk_j) << "trial " << trial;
  }
}

TEST(Busca, RectilinearNearestNodeMatchesTheWalk) {
  std::mt19937 rng(4242);
  std::uniform_int_distribution<int> coord(0, 8);  // few distinct values: many ties
  std::uniform_int_distribution<int> pick(0, 60);
  constexpr int n = 16;
  TerrainGrid g;
  for (Array2D<float>* a : {&g.x, &g.y, &g.z}) a->allocate(n, n);
  std::vector<float> xs(n), ys(n);
  for (int trial = 0; trial < 5000; ++trial) {
    for (int k = 0; k < n; ++k) {
      int r = pick(rng);
      xs[k] = r == 0 ? std::nanf("") : r == 1 ? 3e20f : r == 2 ? -0.0f : 0.75f * static_cast<float>(coord(rng));
      ys[k] = pick(rng) == 0 ? std::nanf("") : 0.5f * static_cast<float>(coord(rng)) + (trial % 3 == 0 ? 1e7f : 0.0f);
    }
    for (int j = 1; j <= n; ++j)
      for (int i = 1; i <= n; ++i) {
        g.x(i, j) = xs[i - 1];
        g.y(i, j) = ys[j - 1];
      }
    std::uniform_int_distribution<int> start(1, n);
    int i0 = start(rng);
    int j0 = start(rng);
    int i1 = std::min(n, i0 + pick(rng) % 11);
    int j1 = std::min(n, j0 + pick(rng) % 11);
    // Far points make distinct squared sums share a root.
    float px = 0.375f * static_cast<float>(coord(rng) + coord(rng)) + (trial % 3 == 1 ? 4000.0f : 0.0f);
    float py = 0.25f * static_cast<float>(coord(rng) + coord(rng)) + (trial % 3 == 0 ? 1e7f : 0.0f);
    std::int32_t fast_i = -7, fast_j = -8, walk_i = -7, walk_j = -8;
    nearest_node_rectilinear(xs.data(), ys.data(), px, py, i0, i1, j0, j1, fast_i, fast_j);
    nearest_node_scan(g, px, py, i0, i1, j0, j1, walk_i, walk_j);
    ASSERT_EQ(fast_i, walk_i) << "trial " << trial;
    ASSERT_EQ(fast_j, walk_j) << "trial " << trial;
  }
}

TEST(Busca, LocatorTellsRectilinearGrids) {
  TerrainGrid g;
  for (Array2D<float>* a : {&g.x, &g.y, &g.z}) a->allocate(4, 3);
  for (int j = 1; j <= 3; ++j)
    for (int i = 1; i <= 4; ++i) {
      g.x(i, j) = 10.0f * static_cast<float>(i);
      g.y(i, j) = 5.0f * static_cast<float>(j);
    }
  EXPECT_TRUE(CellLocator(g).rectilinear);
  g.x(2, 3) = 20.5f;  // one node off its column
  EXPECT_FALSE(CellLocator(g).rectilinear);
}

}  // namespace
}  // namespace surfgen

namespace surfgen {
namespace {

// The rectilinear check in parts on several threads: a single differing node anywhere, in the
// first or the last row of a part, is seen.
TEST(Busca, RectilinearCheckOnThreadsSeesEveryNode) {
  constexpr int ni = 1100;
  constexpr int nj = 1000;  // over 2^20 nodes: checked in parts
  TerrainGrid g;
  for (Array2D<float>* a : {&g.x, &g.y, &g.z}) a->allocate(ni, nj);
  for (int j = 1; j <= nj; ++j) {
    for (int i = 1; i <= ni; ++i) {
      g.x(i, j) = static_cast<float>(i);
      g.y(i, j) = static_cast<float>(j);
    }
  }
  for (int threads : {1, 4, 16}) EXPECT_TRUE(CellLocator(g, threads).rectilinear) << threads;
  for (int row : {2, 250, 251, nj}) {
    g.x(ni / 2, row) = 0.5f;
    for (int threads : {1, 4, 16}) {
      EXPECT_FALSE(CellLocator(g, threads).rectilinear) << threads << " threads, row " << row;
    }
    g.x(ni / 2, row) = static_cast<float>(ni / 2);
  }
}

}  // namespace
}  // namespace surfgen
