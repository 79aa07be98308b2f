#pragma once
// Crossing-number point-in-polygon test.

#include <cstdint>

namespace surfgen {

// side = 1 inside, -1 outside, 0 on an edge whose crossing height is exactly zero.
void pnpoly(float px, float py, const float* vx, const float* vy, std::int32_t n,
            std::int32_t& side);

}  // namespace surfgen
