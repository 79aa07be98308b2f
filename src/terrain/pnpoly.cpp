#include "terrain/pnpoly.h"

namespace surfgen {

void pnpoly(float px, float py, const float* vx, const float* vy, std::int32_t n,
            std::int32_t& side) {
  side = -1;
  if (n < 1) return;
  for (std::int32_t k = 0; k < n; ++k) {
    std::int32_t m = (k + 1) % n;
    // Vertices relative to the query point; recomputing them gives the same rounded values,
    // so no work arrays are kept.
    float uxk = vx[k] - px;
    float uyk = vy[k] - py;
    float uxm = vx[m] - px;
    float uym = vy[m] - py;
    bool my = uyk >= 0.0f;
    bool ny = uym >= 0.0f;
    if (!my && !ny) continue;
    bool mx = uxk >= 0.0f;
    bool nx = uxm >= 0.0f;
    if (mx == nx) continue;
    if (my && ny) {
      side = -side;
      continue;
    }
    float p1 = uyk * uxm;
    float p2 = uym * uxk;
    float num = p1 - p2;
    float den = uxm - uxk;
    float t = num / den;
    if (t < 0.0f) continue;
    if (t == 0.0f) {
      side = 0;
      return;
    }
    side = -side;  // t > 0 or not a number
  }
}

}  // namespace surfgen
