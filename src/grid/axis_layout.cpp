#include "grid/axis_layout.h"

#include <cmath>

namespace surfgen {

CentralIndex central_index(std::int32_t N, float lo, float hi) {
  CentralIndex c;
  c.share = ((0.0f - lo) * static_cast<float>(N)) / (hi - lo);
  // Truncation of a NaN or of a value beyond the int32 range would be undefined.
  if (std::isnan(c.share) || !(c.share > -2147483648.0f) || !(c.share < 2147483648.0f)) {
    return c;
  }
  c.converted = true;
  c.i0 = static_cast<std::int32_t>(c.share);
  c.inside = c.i0 >= 1 && static_cast<std::int64_t>(c.i0) + 1 <= N;
  return c;
}

Zone upper_zone(std::int32_t N, std::int32_t i0, float a, float hi) {
  Zone z;
  // Free nodes i0 + 2 .. N - 1; the bound at N is then never overwritten by the central cell.
  z.has_free_nodes = static_cast<std::int64_t>(i0) + 2 <= static_cast<std::int64_t>(N) - 1;
  if (!z.has_free_nodes) return z;
  z.n = N - i0 - 1;
  z.L = hi - central_high(a);
  return z;
}

Zone lower_zone(std::int32_t i0, float a, float lo) {
  Zone z;
  // Free nodes 2 .. i0 - 1; the bound at 1 is then never overwritten by the central cell.
  z.has_free_nodes = i0 >= 3;
  if (!z.has_free_nodes) return z;
  z.n = i0 - 1;
  z.L = central_low(a) - lo;
  return z;
}

}  // namespace surfgen
