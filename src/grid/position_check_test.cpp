#include "grid/position_check.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <limits>
#include <sstream>
#include <string>
#include <vector>

namespace surfgen {
namespace {

struct Grid {
  Array2D<float> xg, yg;
  Grid(std::int32_t ni, std::int32_t nj, float lo, float hi) {
    xg.allocate(ni, nj);
    yg.allocate(ni, nj);
    for (std::int32_t j = 1; j <= nj; ++j) {
      for (std::int32_t i = 1; i <= ni; ++i) {
        // The share first: (hi - lo) * 2 would pass the largest float.
        xg(i, j) = lo + (hi - lo) * (static_cast<float>(i - 1) / static_cast<float>(ni - 1));
        yg(i, j) = lo + (hi - lo) * (static_cast<float>(j - 1) / static_cast<float>(nj - 1));
      }
    }
  }
};

std::string node_line(int i, int j) {
  char buf[128];
  std::snprintf(buf, sizeof buf,
                " Invalid run parameters: grid node not finite in single precision (i, j): %11d "
                "%11d\n",
                i, j);
  return buf;
}

TEST(CheckNodePositions, FirstNodeInSamplingOrderWhosePositionIsNotFinite) {
  const float inf = std::numeric_limits<float>::infinity();
  const Rotation none{0.0f, 1.0f};
  const Rotation rot45{-0.707106769f, -0.707106769f};  // rot = 45: the grid angle -135 degrees
  struct Row {
    const char* name;
    float lo, hi;  // the grid's bounds in x and y (4 x 3 nodes)
    Rotation rotation;
    float xcentre, ycentre;
    int inf_i, inf_j;     // a node given an infinite y, or 0
    int nan_i, nan_j;     // a node given a NaN x, or 0
    std::string console;  // empty: accepted
  };
  const Row rows[] = {
      {"ordinary", -100.0f, 100.0f, rot45, 352000.0f, 4125000.0f, 0, 0, 0, 0, ""},
      {"largest finite, unturned", -3e37f, 3e37f, none, 3.0e38f, 0.0f, 0, 0, 0, 0, ""},
      // x = 3e37 at i = 4 plus 3e38 passes the largest float: i = 4 is met only after all j
      // of i = 1..3.
      {"centre sum overflows", -1e38f, 1e38f, none, 2.5e38f, 0.0f, 0, 0, 0, 0, node_line(4, 1)},
      {"negative centre", -1e38f, 1e38f, none, -2.5e38f, 0.0f, 0, 0, 0, 0, node_line(1, 1)},
      {"y sum overflows", -1e38f, 1e38f, none, 0.0f, 2.5e38f, 0, 0, 0, 0, node_line(1, 3)},
      // Turned by 45 degrees, (-3e37, 3e37) reaches x = 4.24e37: 3e38 on top of it overflows.
      {"turned past the limit", -3e37f, 3e37f, rot45, 3.0e38f, 0.0f, 0, 0, 0, 0, node_line(1, 3)},
      {"turned product overflows", -3e38f, 3e38f, rot45, 0.0f, 0.0f, 0, 0, 0, 0, node_line(1, 1)},
      {"node itself infinite", -100.0f, 100.0f, none, 0.0f, 0.0f, 2, 2, 0, 0, node_line(2, 2)},
      // j inner: (2, 3) comes before (3, 1).
      {"node order", -100.0f, 100.0f, none, 0.0f, 0.0f, 3, 1, 2, 3, node_line(2, 3)},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    Grid g(4, 3, r.lo, r.hi);
    if (r.inf_i > 0) g.yg(r.inf_i, r.inf_j) = inf;
    if (r.nan_i > 0) g.xg(r.nan_i, r.nan_j) = std::nanf("");
    std::ostringstream out;
    Status s = Status::ok();
    {
      Console console(out);
      s = check_node_positions(g.xg, g.yg, r.rotation, r.xcentre, r.ycentre, console);
    }
    const std::string& want = r.console;
    EXPECT_EQ(out.str(), want);
    EXPECT_EQ(s.is_ok(), want.empty());
    if (!want.empty()) {
      EXPECT_EQ(s.exit_status(), kExitStopped);
      EXPECT_EQ(s.report(), "");
    }
  }
}

// A grid large enough to be looked through in parts: a bad node in any part, or in none, gives
// what one thread gives. The node named is the first in node order, which in storage order may
// sit in a later part than another bad node.
TEST(CheckNodePositions, PartsOnThreadsNameTheSameNode) {
  const Rotation none{0.0f, 1.0f};
  struct Bad {
    std::int32_t i, j;
  };
  const std::vector<std::vector<Bad>> cases = {
      {}, {{1, 1}}, {{1024, 64}}, {{700, 3}, {5, 60}}, {{512, 32}, {513, 2}}};
  for (const auto& bad : cases) {
    Grid g(1024, 64, -100.0f, 100.0f);
    for (const Bad& b : bad) g.xg(b.i, b.j) = std::nanf("");
    std::string first;
    for (int threads : {1, 3, 16}) {
      std::ostringstream out;
      Status s = Status::ok();
      {
        Console console(out);
        s = check_node_positions(g.xg, g.yg, none, 0.0f, 0.0f, console, threads);
      }
      EXPECT_EQ(s.is_ok(), bad.empty()) << threads << " threads";
      if (threads == 1) first = out.str();
      EXPECT_EQ(out.str(), first) << threads << " threads";
    }
    if (!bad.empty()) {
      Bad want = bad[0];
      for (const Bad& b : bad) {
        if (b.i < want.i || (b.i == want.i && b.j < want.j)) want = b;
      }
      EXPECT_EQ(first, node_line(want.i, want.j));
    }
  }
}

}  // namespace
}  // namespace surfgen
