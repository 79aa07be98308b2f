#include "case/case_grid.h"

#include <sstream>

#include "grid/axis_layout.h"
#include "grid/grid_check.h"
#include "grid/ratio_solver.h"
#include "support/console.h"

namespace surfgen::casegen {
namespace {

// What one side adds to the growth: its solved ratio, or, with no free nodes, the one cell
// from the central cell to the bound against the central cell's width.
Status side_growth(const Zone& z, float a, float gap, float& growth) {
  if (!z.has_free_nodes) {
    growth = gap / a;
    return Status::ok();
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

Status direction_growth(std::int32_t N, float a, float lo, float hi, float& growth) {
  const CentralIndex c = central_index(N, lo, hi);
  if (!c.inside) return Status::fail(kExitIo, "central cell outside the grid");
  // The central cell's high node is the last one: the bound would be lost.
  if (c.i0 + 1 >= N || c.i0 <= 1) return Status::fail(kExitIo, "no cell beyond the central one");
  float up = 0.0f, down = 0.0f;
  if (Status s = side_growth(upper_zone(N, c.i0, a, hi), a, hi - central_high(a), up); !s.is_ok())
    return s;
  if (Status s = side_growth(lower_zone(c.i0, a, lo), a, central_low(a) - lo, down); !s.is_ok())
    return s;
  growth = up > down ? up : down;
  return Status::ok();
}

Status choose_nodes(float a, float lo, float hi, std::int32_t& plus_one) {
  for (std::int32_t N = 2; N <= 100000; ++N) {
    float growth = 0.0f;
    if (direction_growth(N, a, lo, hi, growth).is_ok() && growth <= kMaxGrowth) {
      plus_one = N + 1;
      return Status::ok();
    }
  }
  return Status::fail(kExitIo,
                      "no grid of up to 100000 nodes reaches its bounds with cells "
                      "that grow by at most 1.1; give a wider --cell");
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
