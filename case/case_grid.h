#pragma once
// The surface grid of a new case: the fewest nodes whose stretched cells grow by at most
// kMaxGrowth, checked with surfgen's own grid code.

#include <cstdint>
#include <string>

#include "config/run_parameters.h"
#include "support/status.h"

namespace surfgen::casegen {

inline constexpr float kMaxGrowth = 1.1f;

// The largest growth from one cell to the next outward along one direction of N = nodes - 1
// nodes with central width a and bounds lo < 0 < hi, in the coordinates surfgen builds (and
// *solved, when given, the largest solved ratio of its zones); fails (with the reason) when
// surfgen would refuse that direction, warn about it, or give it a cell of no width.
Status direction_growth(std::int32_t N, float a, float lo, float hi, float& growth,
                        float* solved = nullptr);

// The smallest nodes + 1 (the nig or njg key) whose growth stays at or below kMaxGrowth.
// Fails with exit status 2 when the central cell reaches past a bound, or when no count does.
Status choose_nodes(float a, float lo, float hi, std::int32_t& plus_one);

// surfgen's parameter check of params (grid and terrain counts); a refusal fails with exit
// status 2 and surfgen's " Invalid " line as the reason.
Status check_as_surfgen(const RunParameters& params);

}  // namespace surfgen::casegen
