#include "case/case_grid.h"

#include <algorithm>
#include <new>
#include <sstream>

#include "grid/axis_layout.h"
#include "grid/grid_check.h"
#include "grid/ratio_solver.h"
#include "grid/stretched_grid.h"
#include "support/array2d.h"
#include "support/console.h"
#include "support/number_format.h"

namespace surfgen::casegen {
namespace {

// What one side adds to the growth: its solved ratio, or, with no free nodes, the one cell
// from the central cell to the bound against the central cell's width.
Status side_growth(const Zone& z, float a, float gap, float& growth) {
  if (!z.has_free_nodes) {
    growth = gap / a;
    return gap > 0.0f ? Status::ok() : Status::fail(kExitIo, "central cell past the bound");
  }
  float f0 = 0.0f, s0 = 0.0f, f2 = 0.0f, s2 = 0.0f;
  calc(f0, a, z.L, z.n, 0.0f, s0);
  calc(f2, a, z.L, z.n, 2.0f, s2);
  // The brackets of surfgen's own check.
  if (!(f0 < 0.0f) || !(f2 >= -1e-5f * z.L)) return Status::fail(kExitIo, "zone not bracketed");
  const RatioSolution sol = solve_ratio(a, z.n, z.L);
  // A stalled solution would give the run a warning: more nodes give one that converges.
  if (!sol.converged) return Status::fail(kExitIo, "ratio solver stalled");
  growth = sol.q;
  return Status::ok();
}

}  // namespace

Status direction_growth(std::int32_t N, float a, float lo, float hi, float& growth, float* solved) {
  const CentralIndex c = central_index(N, lo, hi);
  if (!c.inside) return Status::fail(kExitIo, "central cell outside the grid");
  // The central cell's nodes would stand on a bound, and the bound be lost.
  if (c.i0 + 1 >= N || c.i0 <= 1) return Status::fail(kExitIo, "no cell beyond the central one");
  float up = 0.0f, down = 0.0f;
  if (Status s = side_growth(upper_zone(N, c.i0, a, hi), a, hi - central_high(a), up); !s.is_ok())
    return s;
  if (Status s = side_growth(lower_zone(c.i0, a, lo), a, central_low(a) - lo, down); !s.is_ok())
    return s;
  if (solved != nullptr) *solved = std::max(up, down);
  // The cells as surfgen places them: the lower zone is summed from its far bound, so its
  // rounding ends up in the cells next to the central one.
  RunParameters p;
  p.nig = N + 1;
  p.njg = 4;
  p.cofx = a;
  p.cofy = 1.0f;
  p.xmin = lo;
  p.xmax = hi;
  p.ymin = -2.0f;
  p.ymax = 2.0f;
  Array2D<float> xg, yg;
  if (!xg.allocate(N, 3) || !yg.allocate(N, 3)) throw std::bad_alloc();
  build_stretched_grid(p, xg, yg);
  growth = 0.0f;
  for (std::int32_t i = 1; i + 2 <= N; ++i) {
    const float w0 = xg(i + 1, 1) - xg(i, 1), w1 = xg(i + 2, 1) - xg(i + 1, 1);
    if (!(w0 > 0.0f && w1 > 0.0f)) return Status::fail(kExitIo, "cells of no width");
    // Outward: above the centre the later cell against the earlier one, below it the reverse.
    growth = std::max(growth, xg(i + 1, 1) > 0.0f ? w1 / w0 : w0 / w1);
  }
  return Status::ok();
}

Status choose_nodes(float a, float lo, float hi, std::int32_t& plus_one) {
  if (!(central_low(a) - lo > 0.0f && hi - central_high(a) > 0.0f)) {
    return Status::fail(kExitIo, "the central cell (" + plain_decimal(a) +
                                     ") reaches past the grid's bounds; give a narrower --cell");
  }
  for (std::int32_t N = 2; N <= 100000; ++N) {
    float growth = 0.0f, solved = 2.0f;
    const bool taken = direction_growth(N, a, lo, hi, growth, &solved).is_ok();
    if (taken && growth <= kMaxGrowth) {
      plus_one = N + 1;
      return Status::ok();
    }
    // Once the zones no longer grow, more nodes only shrink them: the rounding of the
    // coordinates is what stays above the limit.
    if (taken && solved <= 1.0f) break;
  }
  return Status::fail(kExitIo,
                      "no grid reaches its bounds with cells that grow by at most 1.1 "
                      "(the coordinates round too coarsely for the central cell " +
                          plain_decimal(a) + "); give a wider --cell");
}

Status check_as_surfgen(const RunParameters& params) {
  std::ostringstream lines;
  Status s = Status::ok();
  {
    Console console(lines);
    s = check_grid_parameters(params, console);
  }
  if (s.is_ok()) return s;
  std::string why = lines.str();
  while (!why.empty() && (why.back() == '\n' || why.back() == ' ')) why.pop_back();
  const std::size_t start = why.find_first_not_of(' ');
  return Status::fail(kExitIo, "surfgen would refuse the grid: " +
                                   (start == std::string::npos ? why : why.substr(start)));
}

}  // namespace surfgen::casegen
