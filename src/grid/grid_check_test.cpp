/*
 * Runs the parameter check on small parameter sets and compares the console text character for
 * character, together with the exit status. Each case starts from a set that passes and changes a
 * few fields, so the outcome can be traced to that change. A helper gives the check a console over
 * a string stream and returns status and text together. The cases cover acceptance, the wording of
 * rejections, the order of the checks, and a stalled ratio that is only warned about.
 */
#include "grid/grid_check.h"

#include <gtest/gtest.h>

#include <functional>
#include <limits>
#include <sstream>
#include <string>

namespace surfgen {
namespace {

// A parameter set that passes: 21 x 21 nodes, uniform in both directions.
RunParameters valid() {
  // With N = 21 the central quotient is 105 * 21 / 210 = 10.5, so i0 = 10. The upper zone then has
  // n = 21 - 10 - 1 = 10 cells over L = 105 - 5 = 100, ten widths of 10. Cases that change one
  // bound or count move i0 as well as L.
  RunParameters p;
  p.nig = 22;
  p.njg = 22;
  p.ibcs = 1;
  p.nim = 10;
  p.njm = 10;
  p.nir = 50;
  p.njr = 50;
  p.cofx = p.cofy = 10.0f;
  p.xmin = p.ymin = -105.0f;
  p.xmax = p.ymax = 105.0f;
  return p;
}

// A rejection is split over these fields: its text goes to the console, hence to out, while the
// status carries just the exit code and leaves report empty.
struct Outcome {
  bool ok;
  int exit_status;
  std::string report;
  std::string out;
};

Outcome run(const RunParameters& p) {
  std::ostringstream os;
  Outcome o{};
  {
    // The inner block destroys the console before os is read, so the text is complete even if the
    // console holds some back until then.
    Console console(os);
    Status s = check_grid_parameters(p, console);
    o.ok = s.is_ok();
    o.exit_status = s.exit_status();
    o.report = s.report();
  }
  o.out = os.str();
  return o;
}

// Here n = 248 is 264 - 15 - 1, and the residual of about 1.02E-05 is well under the 1e-3 limit
// that would turn the warning into a rejection.
const std::string kStallX =
    " WARNING : x direction, upper zone: ratio solver stalled in single precision; n, L, ratio used, "
    "relative residual:         248   9892.59961       1.00947833       1.01971027E-05\n";

TEST(GridCheckTest, AcceptsValidParameters) {
  for (int ibcs : {0, 1, 2}) {
    RunParameters p = valid();
    p.ibcs = ibcs;
    const Outcome o = run(p);
    EXPECT_TRUE(o.ok);
    EXPECT_EQ(o.out, "");
  }
  // Mesoscale sizes count only when the mesoscale grid is read.
  RunParameters p = valid();
  // Zero sizes would fail the minimum of 3 for nim and njm if ibcs were 1.
  p.ibcs = 0;
  p.nim = p.njm = 0;
  EXPECT_TRUE(run(p).ok);
}

TEST(GridCheckTest, RejectsWithOneLine) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  struct Case {
    const char* name;
    std::function<void(RunParameters&)> change;
    std::string line;
  };
  const Case cases[] = {
      {"too few x nodes", [](RunParameters& p) { p.nig = 2; },
       " Invalid run parameters: x direction, NI = nig - 1 must be at least 2 (nig):           2"},
      {"most negative njg", [](RunParameters& p) { p.njg = std::numeric_limits<std::int32_t>::min(); },
       " Invalid run parameters: y direction, NJ = njg - 1 must be at least 2 (njg): -2147483648"},
      {"zero cofx", [](RunParameters& p) { p.cofx = 0.0f; },
       " Invalid run parameters: x direction, central cell width cofx must be positive (cofx):"
       "   0.00000000    "},
      {"NaN cofy", [nan](RunParameters& p) { p.cofy = nan; },
       " Invalid run parameters: y direction, central cell width cofy must be positive (cofy):"
       "              NaN"},
      {"origin below xmin", [](RunParameters& p) { p.xmin = 5.0f; },
       " Invalid run parameters: x direction, central cell outside the grid, need xmin < 0 < xmax and "
       "1 <= int((0 - xmin) * NI / (xmax - xmin)) <= NI - 1 (NI, xmin, xmax, (0 - xmin) * NI / (xmax - "
       "xmin)):          21   5.00000000       105.000000      -1.04999995    "},
      {"origin at ymax", [](RunParameters& p) { p.ymax = 0.0f; },
       " Invalid run parameters: y direction, central cell outside the grid, need ymin < 0 < ymax and "
       "1 <= int((0 - ymin) * NJ / (ymax - ymin)) <= NJ - 1 (NJ, ymin, ymax, (0 - ymin) * NJ / (ymax - "
       "ymin)):          21  -105.000000       0.00000000       21.0000000    "},
      {"empty x extent", [](RunParameters& p) { p.xmin = p.xmax = 0.0f; },
       " Invalid run parameters: x direction, central cell outside the grid, need xmin < 0 < xmax and "
       "1 <= int((0 - xmin) * NI / (xmax - xmin)) <= NI - 1 (NI, xmin, xmax, (0 - xmin) * NI / (xmax - "
       "xmin)):          21   0.00000000       0.00000000                  NaN"},
      {"quotient beyond int range",
       [](RunParameters& p) {
         // The product 1e38 * 21 overflows float to infinity before the division, so the quotient
         // is never converted to an integer.
         p.xmin = -1e38f;
         p.xmax = 1e38f;
       },
       " Invalid run parameters: x direction, central cell outside the grid, need xmin < 0 < xmax and "
       "1 <= int((0 - xmin) * NI / (xmax - xmin)) <= NI - 1 (NI, xmin, xmax, (0 - xmin) * NI / (xmax - "
       "xmin)):          21  -9.99999968E+37   9.99999968E+37         Infinity"},
      {"upper x zone too short",
       [](RunParameters& p) {
         // N = 7 gives int(32 * 7 / 74.5) = 3, so n = 3 and L = 42.5 - 15 = 27.5, less than a
         // single cell of 30.
         p.nig = 8;
         p.cofx = 30.0f;
         p.xmin = -32.0f;
         p.xmax = 42.5f;
       },
       " Invalid run parameters: x direction, upper zone not bracketed, L <= cofx (n, cofx, L):"
       "           3   30.0000000       27.5000000    "},
      {"lower y zone too long",
       [](RunParameters& p) {
         // The quotient 20 * 21 / 125 = 3.36 gives i0 = 3, the smallest with a free lower node.
         // Then n = 2 and L = 19.5, beyond 1 * (2^2 - 1) = 3.
         p.cofy = 1.0f;
         p.ymin = -20.0f;
       },
       " Invalid run parameters: y direction, lower zone not bracketed, L > cofy * (2^n - 1) (n, cofy, L):"
       "           2   1.00000000       19.5000000    "},
      {"upper x zone stalled far from its length",
       [](RunParameters& p) {
         // The quotient is about 2.49, so i0 = 2 and the lower zone has no free nodes. The upper
         // zone gets n = 30003 - 2 - 1 = 30000, and its residual of about -1.48E-03 exceeds the
         // limit in magnitude.
         p.nig = 30004;
         p.cofx = 2.0f;
         p.xmin = -250.0f;
         p.xmax = 3012533.25f;
       },
       " Invalid run parameters: x direction, upper zone: ratio solver stalled with a relative "
       "residual above 1e-3; n, L, ratio, relative residual:       30000   3012532.25       "
       "1.00018835      -1.47607876E-03"},
      {"fine grid", [](RunParameters& p) { p.njr = 1; },
       " Invalid run parameters: fine topography grid too small, njr must be at least 2 (njr):           1"},
      {"mesoscale grid", [](RunParameters& p) { p.nim = 2; },
       " Invalid run parameters: mesoscale grid too small, nim - 1 must be at least 2 (nim):           2"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RunParameters p = valid();
    c.change(p);
    const Outcome o = run(p);
    EXPECT_FALSE(o.ok);
    EXPECT_EQ(o.exit_status, kExitStopped);
    EXPECT_EQ(o.report, "");
    // Comparing the whole output also proves that no warning or second rejection was written.
    EXPECT_EQ(o.out, c.line + "\n");
  }
}

TEST(GridCheckTest, ChecksInOrder) {
  // x before y, and the directions before the zones and the terrain grids.
  RunParameters p = valid();
  // Three faults at once: the x quotient is 105 * 21 / 104, about 21.2, which puts i0 + 1 past N.
  // It must be named before the negative cofy and the empty fine grid.
  p.cofy = -1.0f;
  p.xmax = -1.0f;
  p.nir = 0;
  EXPECT_EQ(run(p).out.substr(0, 49), " Invalid run parameters: x direction, central cel");
  // A bad y count is found before an unbracketed x zone.
  p = valid();
  p.xmin = -20000.0f;
  p.njg = 1;
  EXPECT_EQ(run(p).out.substr(0, 39), " Invalid run parameters: y direction, N");
  // Upper before lower within a direction; zones before the terrain grids.
  p = valid();
  // Both x zones are too long: L = 19995 exceeds 10 * (2^10 - 1) = 10230 above and 10 * (2^9 - 1)
  // = 5110 below, so the side named in the line shows which was tried first.
  p.xmin = -20000.0f;
  p.xmax = 20000.0f;
  p.nir = 0;
  EXPECT_EQ(run(p).out.substr(0, 50), " Invalid run parameters: x direction, upper zone n");
}

TEST(GridCheckTest, StalledZoneWarnsAndPasses) {
  RunParameters p = valid();
  // N = 264 and 610.4 * 264 / 10508, about 15.3, give i0 = 15.
  p.nig = 265;
  p.xmin = -610.4f;
  p.xmax = 9897.6f;
  const Outcome o = run(p);
  EXPECT_TRUE(o.ok);
  EXPECT_EQ(o.out, kStallX);
}

TEST(GridCheckTest, WarningOfAnEarlierZoneStandsBeforeALaterRejection) {
  RunParameters p = valid();
  p.nig = 265;
  p.xmin = -610.4f;
  p.xmax = 9897.6f;
  // The x zones are solved first, so their warning is already on the console when the lower y zone
  // fails with L = 19.5 against 3.
  p.cofy = 1.0f;
  p.ymin = -20.0f;
  const Outcome o = run(p);
  EXPECT_FALSE(o.ok);
  EXPECT_EQ(o.exit_status, kExitStopped);
  EXPECT_EQ(o.out, kStallX +
                       " Invalid run parameters: y direction, lower zone not bracketed, L > cofy * (2^n - 1) "
                       "(n, cofy, L):           2   1.00000000       19.5000000    \n");
}

}  // namespace
}  // namespace surfgen
