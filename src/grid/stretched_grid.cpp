/*
 * Places the nodes of each axis separately, then spreads the two lists over the 2D arrays. An axis
 * gets its bounds, then its central cell, then the free nodes on either side, whose widths are a
 * times powers of the ratio from calcf.
 */
#include "grid/stretched_grid.h"

#include <cassert>
#include <cstdint>
#include <vector>

#include "grid/axis_layout.h"
#include "grid/ratio_solver.h"

namespace surfgen {

float integer_power(float q, std::int32_t e) {
  float result = 1.0f;
  float base = q;
  std::uint32_t bits = static_cast<std::uint32_t>(e);
  // Bits are taken from the lowest up: e = 5 multiplies q by q^4.
  while (bits != 0) {
    if (bits & 1u) result = result * base;
    bits >>= 1;
    if (bits != 0) base = base * base;
  }
  return result;
}

namespace {

// Node coordinates of one direction, v[1..N], stored in the order the grid defines so that
// central-cell stores overwrite a bound they coincide with.
std::vector<float> axis_nodes(std::int32_t N, float a, float lo, float hi) {
  std::vector<float> v(static_cast<std::size_t>(N) + 1, 0.0f);
  v[N] = hi;
  v[1] = lo;
  const CentralIndex c = central_index(N, lo, hi);
  assert(c.inside);  // check_grid_parameters passed
  const std::int32_t i0 = c.i0;
  v[i0] = central_low(a);
  v[i0 + 1] = central_high(a);

  const Zone up = upper_zone(N, i0, a, hi);
  if (up.has_free_nodes) {
    float q = 0.0f;
    calcf(q, a, up.n, up.L);
    // The first free node has exponent 0, hence width a. Node N keeps hi, so the last cell absorbs
    // the solver's residual.
    for (std::int32_t i = i0 + 2; i <= N - 1; ++i) {
      v[i] = integer_power(q, i - i0 - 2) * a + v[i - 1];
    }
  }
  const Zone down = lower_zone(i0, a, lo);
  if (down.has_free_nodes) {
    float q = 0.0f;
    calcf(q, a, down.n, down.L);
    // Built upward from lo, so the exponents fall: i0 = 8 gives 6 down to 1. The cell ending at i0
    // takes what is left.
    for (std::int32_t i = 2; i <= i0 - 1; ++i) {
      v[i] = integer_power(q, i0 - i) * a + v[i - 1];
    }
  }
  return v;
}

}  // namespace

void build_stretched_grid(const RunParameters& params, Array2D<float>& xg, Array2D<float>& yg) {
  const std::int32_t NI = params.nig - 1;
  const std::int32_t NJ = params.njg - 1;
  const std::vector<float> x = axis_nodes(NI, params.cofx, params.xmin, params.xmax);
  const std::vector<float> y = axis_nodes(NJ, params.cofy, params.ymin, params.ymax);
  for (std::int32_t j = 1; j <= NJ; ++j) {
    for (std::int32_t i = 1; i <= NI; ++i) {
      xg(i, j) = x[i];
      yg(i, j) = y[j];
    }
  }
}

}  // namespace surfgen
