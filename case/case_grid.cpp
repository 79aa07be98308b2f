#include "case/case_grid.h"

#include <algorithm>
#include <cmath>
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

Status direction_growth(std::int32_t N, float a, float lo, float hi, float& growth, float* solved,
                        float* narrowest) {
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
  float least = INFINITY;
  for (std::int32_t i = 1; i + 2 <= N; ++i) {
    const float w0 = xg(i + 1, 1) - xg(i, 1), w1 = xg(i + 2, 1) - xg(i + 1, 1);
    if (!(w0 > 0.0f && w1 > 0.0f)) return Status::fail(kExitIo, "cells of no width");
    // Outward: above the centre the later cell against the earlier one, below it the reverse.
    growth = std::max(growth, xg(i + 1, 1) > 0.0f ? w1 / w0 : w0 / w1);
    least = std::min({least, w0, w1});
  }
  if (narrowest != nullptr) *narrowest = least / a;
  return Status::ok();
}

namespace {

// The largest solved ratio of N nodes, for the search: +inf when too few nodes cannot reach a
// bound, 0 when a zone cannot stretch at all (no count helps). It never grows with N: each
// zone keeps its length and gains nodes.
float solved_ratio(std::int32_t N, float a, float lo, float hi) {
  const CentralIndex c = central_index(N, lo, hi);
  if (!c.inside || c.i0 + 1 >= N || c.i0 <= 1) return INFINITY;
  float most = 0.0f;
  for (const Zone& z : {upper_zone(N, c.i0, a, hi), lower_zone(c.i0, a, lo)}) {
    if (!z.has_free_nodes) continue;
    float f0 = 0.0f, s0 = 0.0f, f2 = 0.0f, s2 = 0.0f;
    calc(f0, a, z.L, z.n, 0.0f, s0);
    if (!(f0 < 0.0f)) return 0.0f;
    calc(f2, a, z.L, z.n, 2.0f, s2);
    if (!(f2 >= -1e-5f * z.L)) return INFINITY;
    most = std::max(most, solve_ratio(a, z.n, z.L).q);
  }
  // Zones without free nodes: one cell from the central one to the bound.
  const float up = hi - central_high(a), down = central_low(a) - lo;
  if (!upper_zone(N, c.i0, a, hi).has_free_nodes) most = std::max(most, up / a);
  if (!lower_zone(c.i0, a, lo).has_free_nodes) most = std::max(most, down / a);
  return most;
}

// The smallest N in [first, last] whose solved ratio is at or below limit, or last + 1: a
// bisection, as the ratio never grows with N.
std::int32_t first_at_most(float a, float lo, float hi, float limit, std::int32_t first,
                           std::int32_t last) {
  std::int32_t below = first - 1, above = last + 1;  // solved > limit at below, <= at above
  while (above - below > 1) {
    const std::int32_t mid = below + (above - below) / 2;
    if (solved_ratio(mid, a, lo, hi) <= limit) {
      above = mid;
    } else {
      below = mid;
    }
  }
  return above;
}

// The narrowest cell a sound grid may have, against the central one: cells that shrink outward
// would end far finer than the centre's.
constexpr float kNarrowest = 1.0f / kSoundGrowth;

// Counts tried one by one past the first whose solved ratio keeps to the limit, while the
// rounding of the coordinates still lifts a cell above it.
constexpr std::int32_t kRoundingTries = 64;

}  // namespace

Status choose_nodes(float a, float lo, float hi, std::int32_t& plus_one, float limit) {
  if (!(central_low(a) - lo > 0.0f && hi - central_high(a) > 0.0f)) {
    return Status::fail(kExitIo, "the central cell (" + plain_decimal(a) +
                                     ") reaches past the grid's bounds; give a narrower --cell");
  }
  const std::int32_t most = kMostNodes - 1;
  const std::int32_t first = first_at_most(a, lo, hi, limit, 2, most);
  for (std::int32_t N = first; N <= most && N < first + kRoundingTries; ++N) {
    float growth = 0.0f, solved = 2.0f, narrowest = 0.0f;
    const bool taken = direction_growth(N, a, lo, hi, growth, &solved, &narrowest).is_ok();
    // The nodes are shared between the sides in proportion to the bounds: far from symmetric,
    // the longer side's cells shrink before the shorter side's keep to the limit.
    if (taken && growth <= limit && narrowest >= kNarrowest) {
      plus_one = N + 1;
      return Status::ok();
    }
    // Once the zones no longer grow, more nodes only shrink them: the rounding of the
    // coordinates is what stays above the limit.
    if (taken && solved <= 1.0f) break;
  }
  return Status::fail(kExitIo, "no grid of at most " + std::to_string(kMostNodes) +
                                   " nodes reaches its bounds with cells that grow by at most " +
                                   plain_decimal(limit) + " and do not shrink (central cell " +
                                   plain_decimal(a) + " between " + plain_decimal(lo) + " and " +
                                   plain_decimal(hi) +
                                   "); give another --cell: narrower where the bounds are far "
                                   "from symmetric, wider where the coordinates round coarsely");
}

bool sound_direction(std::int32_t plus_one, float a, float lo, float hi) {
  if (plus_one < 3 || plus_one > kMostNodes) return false;
  float growth = 0.0f, solved = 0.0f, narrowest = 0.0f;
  if (!direction_growth(plus_one - 1, a, lo, hi, growth, &solved, &narrowest).is_ok()) return false;
  return growth <= kSoundGrowth && narrowest >= kNarrowest;
}

Status sound_nodes(float a, float lo, float hi, std::int32_t& fewest, std::int32_t& most) {
  if (Status s = choose_nodes(a, lo, hi, fewest, kSoundGrowth); !s.is_ok()) return s;
  // The most: bisection for the first count whose narrowest cell is too narrow (more nodes
  // only narrow it), then stepped back past counts the rounding spoils.
  const auto too_narrow = [&](std::int32_t N) {
    float growth = 0.0f, narrowest = 0.0f;
    return !direction_growth(N, a, lo, hi, growth, nullptr, &narrowest).is_ok() ||
           narrowest < kNarrowest;
  };
  std::int32_t fine = fewest - 1, narrow = kMostNodes;  // N = nodes - 1
  while (narrow - fine > 1) {
    const std::int32_t mid = fine + (narrow - fine) / 2;
    (too_narrow(mid) ? narrow : fine) = mid;
  }
  most = fewest;
  for (std::int32_t N = fine, k = 0; N + 1 > fewest && k < kRoundingTries; --N, ++k) {
    if (sound_direction(N + 1, a, lo, hi)) {
      most = N + 1;
      break;
    }
  }
  return Status::ok();
}

float least_cell(double xcentre, double ycentre, float reach) {
  const double far = std::max(std::fabs(xcentre), std::fabs(ycentre)) + double(reach) * 1.4142136;
  const float at = float(std::min(far, 3.0e38));
  return kLeastCellSpacings * (std::nextafter(at, INFINITY) - at);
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
