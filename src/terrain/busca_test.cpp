#include "terrain/busca.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <random>
#include <sstream>
#include <utility>
#include <vector>

#include "terrain/pnpoly.h"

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
  SearchHints hints;
  for (const Case& c : cases) {
    std::ostringstream out;
    Console console(out);
    float pz = -12345.0f;
    Status s = busca(c.px, c.py, pz, locator, hints, console);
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
  expect_heights(grid3(curved), {
                                    {20.0f, 5.0f, 34.0f, "last column, between z(3,1) and z(3,2)"},
                                    {5.0f, 20.0f, 92.5f, "last row, between z(1,3) and z(2,3)"},
                                    {20.0f, 20.0f, 99.0f, "far corner node"},
                                    {0.0f, 0.0f, 11.0f, "first corner node"},
                                    {0.0f, 5.0f, 26.0f, "first column: no candidate inside"},
                                    {5.0f, 0.0f, 12.5f, "first row: no candidate inside"},
                                    {20.0f, 15.0f, 74.0f, "last column, upper half"},
                                });
}

// Grids that are not rectilinear; heights that are not bilinear, so a wrong cell shows.
TerrainGrid make_grid(int ni, int nj, float (*gx)(int, int), float (*gy)(int, int)) {
  TerrainGrid g;
  for (Array2D<float>* a : {&g.x, &g.y, &g.z}) a->allocate(ni, nj);
  for (int j = 1; j <= nj; ++j)
    for (int i = 1; i <= ni; ++i) {
      g.x(i, j) = gx(i, j);
      g.y(i, j) = gy(i, j);
      g.z(i, j) = static_cast<float>(i * i + 10 * j * j);
    }
  return g;
}
// Columns lean by half a spacing per row: slanted edges, nodes of one row between the next's.
float sheared_x(int i, int j) { return 10.0f * (i - 1) + 5.0f * (j - 1); }
// Columns lean by more than a spacing: the cell holding a point need not touch its nearest node.
float steep_x(int i, int j) { return 10.0f * (i - 1) + 14.0f * (j - 1); }
float plain_y(int, int j) { return 10.0f * (j - 1); }
// Both families of lines bent.
float bent_x(int i, int j) { return 10.0f * (i - 1) + 0.75f * (j - 3) * (j - 3); }
float bent_y(int i, int j) { return 10.0f * (j - 1) + 0.5f * (i - 1) * (i - 4); }

// busca's steps as written, every node read from the full arrays: the first guess by a scan
// of the middle row and column (a point on or past the last line, or before the first, takes
// the end cell), the nearest node in the window, the candidates through pnpoly (those that
// reach beyond the grid are skipped); then, for an anchor on the border, the first candidate
// whose local coordinates lie in -1..1; else candidate 3 moved inside the grid.
enum class Taken { candidate1, candidate2, candidate3, candidate4, border, fallback };

struct Walk {
  int ia, ja;  // anchor
  Taken how;
  int i0, j0;  // lower corner of the cell taken
  float pz;
};

float written_height(const TerrainGrid& g, int i0, int j0, float px, float py,
                     float* xi_out = nullptr, float* eta_out = nullptr) {
  const int i1 = i0 + 1, j1 = j0 + 1;  // A = (i0, j0), B = (i1, j0), C = (i1, j1), D = (i0, j1)
  float a = (g.x(i0, j0) + g.x(i0, j1)) * 0.5f;
  float b = (g.x(i1, j0) + g.x(i1, j1)) * 0.5f;
  float hx = (b - a) * 0.5f;
  float xi = ((px - a) - hx) / hx;
  float d = (g.y(i0, j0) + g.y(i1, j0)) * 0.5f;
  float c = (g.y(i1, j1) + g.y(i0, j1)) * 0.5f;
  float hy = (c - d) * 0.5f;
  float eta = ((py - d) - hy) / hy;
  if (xi_out) *xi_out = xi;
  if (eta_out) *eta_out = eta;
  float omx = 1.0f - xi, opx = 1.0f + xi, ome = 1.0f - eta, ope = 1.0f + eta;
  float ta = ((g.z(i0, j0) * 0.25f) * omx) * ome;
  float tb = ((g.z(i1, j0) * 0.25f) * opx) * ome;
  float tc = ((g.z(i1, j1) * 0.25f) * opx) * ope;
  float td = ((g.z(i0, j1) * 0.25f) * omx) * ope;
  return ((ta + tb) + tc) + td;
}

Walk written_walk(const TerrainGrid& g, float px, float py) {
  const int ni = g.ni(), nj = g.nj(), jm = nj / 2, im = ni / 2;
  int ig = -1, jg = -1;
  for (int i = 1; i <= ni - 1; ++i)
    if ((g.x(i, jm) <= px && px < g.x(i + 1, jm)) || g.x(i, jm) == px) ig = i;
  if (ig == -1) ig = px < g.x(1, jm) ? 1 : ni - 1;
  for (int j = 1; j <= nj - 1; ++j)
    if ((g.y(im, j) <= py && py < g.y(im, j + 1)) || g.y(im, j) == py) jg = j;
  if (jg == -1) jg = py < g.y(im, 1) ? 1 : nj - 1;

  int ia = ig, ja = jg;
  float best = 1.0e30f;
  for (int j = std::max(1, jg - 5); j <= std::min(nj, jg + 5); ++j)
    for (int i = std::max(1, ig - 5); i <= std::min(ni, ig + 5); ++i) {
      float dx = px - g.x(i, j);
      float dy = py - g.y(i, j);
      float dist = std::sqrt(dx * dx + dy * dy);
      if (dist <= best) {
        best = dist;
        ia = i;
        ja = j;
      }
    }

  // Lower corners of the candidates, and their polygons from the anchor, as in the table.
  const int corner[4][2] = {{ia - 1, ja - 1}, {ia - 1, ja}, {ia, ja}, {ia, ja - 1}};
  const int walk[4][4][2] = {
      {{ia, ja}, {ia, ja - 1}, {ia - 1, ja - 1}, {ia - 1, ja}},
      {{ia, ja}, {ia - 1, ja}, {ia - 1, ja + 1}, {ia, ja + 1}},
      {{ia, ja}, {ia, ja + 1}, {ia + 1, ja + 1}, {ia + 1, ja}},
      {{ia, ja}, {ia + 1, ja}, {ia + 1, ja - 1}, {ia, ja - 1}},
  };
  auto in_grid = [&](int c) {
    return corner[c][0] >= 1 && corner[c][0] < ni && corner[c][1] >= 1 && corner[c][1] < nj;
  };
  for (int c = 0; c < 4; ++c) {
    if (!in_grid(c)) continue;
    float vx[5], vy[5];
    for (int k = 0; k < 5; ++k) {
      vx[k] = g.x(walk[c][k % 4][0], walk[c][k % 4][1]);
      vy[k] = g.y(walk[c][k % 4][0], walk[c][k % 4][1]);
    }
    std::int32_t side = -1;
    pnpoly(px, py, vx, vy, 5, side);
    if (side == 1)
      return {ia,           ja,           static_cast<Taken>(c),
              corner[c][0], corner[c][1], written_height(g, corner[c][0], corner[c][1], px, py)};
  }
  if (ia == 1 || ia == ni || ja == 1 || ja == nj) {
    for (int c = 0; c < 4; ++c) {
      if (!in_grid(c)) continue;
      float xi, eta;
      float pz = written_height(g, corner[c][0], corner[c][1], px, py, &xi, &eta);
      if (xi >= -1.0f && xi <= 1.0f && eta >= -1.0f && eta <= 1.0f)
        return {ia, ja, Taken::border, corner[c][0], corner[c][1], pz};
    }
  }
  const int i0 = std::min(ia, ni - 1), j0 = std::min(ja, nj - 1);
  return {ia, ja, Taken::fallback, i0, j0, written_height(g, i0, j0, px, py)};
}

TEST(Busca, SkewedAndCurvilinearGridsFollowTheWrittenWalk) {
  const TerrainGrid sheared = make_grid(6, 5, sheared_x, plain_y);
  const TerrainGrid steep = make_grid(6, 5, steep_x, plain_y);
  const TerrainGrid bent = make_grid(6, 6, bent_x, bent_y);
  struct Row {
    const TerrainGrid* grid;
    float px, py;
    int ia, ja;
    Taken how;
    int i0, j0;
    const char* why;
  };
  const Row rows[] = {
      {&sheared, 14, 9, 2, 2, Taken::candidate1, 1, 1, "interior anchor, lower-left cell"},
      {&sheared, 19, 14, 2, 2, Taken::candidate3, 2, 2, "interior anchor, upper-right cell"},
      {&sheared, 13, 5, 2, 2, Taken::candidate4, 2, 1, "interior anchor, lower-right cell"},
      {&sheared, 5, 3, 2, 1, Taken::candidate2, 1, 1, "border anchor, a candidate holds it"},
      {&sheared, 13, 6, 2, 2, Taken::fallback, 2, 2, "on the slanted edge both cells share"},
      {&sheared, 15, 10, 2, 2, Taken::fallback, 2, 2, "on a node where slanted edges meet"},
      {&sheared, 10, 0, 2, 1, Taken::border, 1, 1, "first row: local coordinates decide"},
      {&sheared, 0, 0, 1, 1, Taken::fallback, 1, 1, "first corner"},
      {&steep, 24, 10, 2, 2, Taken::fallback, 2, 2, "held by no cell around its nearest node"},
      {&steep, 20, 6, 2, 2, Taken::candidate4, 2, 1, "interior anchor, lower-right cell"},
      {&steep, 12, 0, 2, 1, Taken::border, 1, 1, "first row: local coordinates decide"},
      {&steep, 106, 40, 6, 5, Taken::fallback, 5, 4, "far corner: candidate 3 moved inside"},
      {&bent, 15, 10, 2, 2, Taken::candidate3, 2, 2, "interior anchor, upper-right cell"},
      {&bent, 30, 20, 4, 3, Taken::fallback, 4, 3, "interior anchor, held by no candidate"},
      {&bent, 16, 47, 2, 6, Taken::border, 2, 5, "last row: local coordinates decide"},
      {&bent, 10, 50, 1, 6, Taken::fallback, 1, 5, "last row, first column: moved inside"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(testing::Message() << r.why << " at (" << r.px << ", " << r.py << ")");
    const Walk w = written_walk(*r.grid, r.px, r.py);
    EXPECT_EQ(w.ia, r.ia);
    EXPECT_EQ(w.ja, r.ja);
    EXPECT_EQ(w.how, r.how);
    EXPECT_EQ(w.i0, r.i0);
    EXPECT_EQ(w.j0, r.j0);
    CellLocator locator(*r.grid);
    SearchHints hints;
    ASSERT_FALSE(locator.rectilinear);
    std::ostringstream out;
    Console console(out);
    float pz = -12345.0f;
    ASSERT_TRUE(busca(r.px, r.py, pz, locator, hints, console).is_ok());
    EXPECT_EQ(std::bit_cast<std::uint32_t>(pz), std::bit_cast<std::uint32_t>(w.pz))
        << pz << " vs " << w.pz;
  }
}

// Every point of a fine lattice over each grid's extents, in order and shuffled (the first
// guess gallops from the last point's cell), bit for bit against the written walk.
TEST(Busca, SweepOverSkewedAndCurvilinearGridsMatchesTheWrittenWalk) {
  std::mt19937 rng(2024);
  for (const TerrainGrid& g :
       {make_grid(6, 5, sheared_x, plain_y), make_grid(6, 5, steep_x, plain_y),
        make_grid(6, 6, bent_x, bent_y)}) {
    const auto [xmin, xmax] = std::minmax_element(g.x.data(), g.x.data() + g.x.size());
    const auto [ymin, ymax] = std::minmax_element(g.y.data(), g.y.data() + g.y.size());
    std::vector<std::pair<float, float>> points;
    for (float py = *ymin; py <= *ymax; py += 0.5f)
      for (float px = *xmin; px <= *xmax; px += 0.5f) points.emplace_back(px, py);
    std::vector<std::pair<float, float>> shuffled = points;
    std::shuffle(shuffled.begin(), shuffled.end(), rng);
    points.insert(points.end(), shuffled.begin(), shuffled.end());
    CellLocator locator(g);
    SearchHints hints;
    std::ostringstream out;
    Console console(out);
    for (const auto& [px, py] : points) {
      float pz = 0.0f;
      ASSERT_TRUE(busca(px, py, pz, locator, hints, console).is_ok());
      const float want = written_walk(g, px, py).pz;
      ASSERT_EQ(std::bit_cast<std::uint32_t>(pz), std::bit_cast<std::uint32_t>(want))
          << "at (" << px << ", " << py << "): " << pz << " vs " << want;
    }
  }
}

TEST(Busca, NanPointStopsWithErrorType1) {
  TerrainGrid g = grid3(linear);
  CellLocator locator(g);
  SearchHints hints;
  std::ostringstream out;
  Console console(out);
  float pz = 7.0f;
  Status s = busca(std::nanf(""), 5.0f, pz, locator, hints, console);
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
      for (float& e : v)
        e = (equal_neighbours && repeat(rng) == 0 && x > -300.0f) ? x : (x += step(rng));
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
  // 20 passes at i = 1 by the interval and at i = 3 only by equality with its left node.
  const float falling[] = {0.0f, 30.0f, 20.0f, 10.0f};
  EXPECT_EQ(first_guess_scan(falling, 4, 20.0f), 3);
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
      g.x.data()[k] = r == 0   ? std::nanf("")
                      : r == 1 ? 3e20f
                               : 0.5f * static_cast<float>(coord(rng));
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
      xs[k] = r == 0   ? std::nanf("")
              : r == 1 ? 3e20f
              : r == 2 ? -0.0f
                       : 0.75f * static_cast<float>(coord(rng));
      ys[k] = pick(rng) == 0
                  ? std::nanf("")
                  : 0.5f * static_cast<float>(coord(rng)) + (trial % 3 == 0 ? 1e7f : 0.0f);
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
    float px =
        0.375f * static_cast<float>(coord(rng) + coord(rng)) + (trial % 3 == 1 ? 4000.0f : 0.0f);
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
  constexpr int nj = 1000;  // over 2^16 nodes: checked in parts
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
