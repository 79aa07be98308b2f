#pragma once
// Placement of the surface grid nodes in the centred frame, unturned.

#include "config/run_parameters.h"
#include "support/array2d.h"

namespace surfgen {

// Fills xg and yg (NI x NJ, allocated by the caller) from nig, njg, cofx, cofy and the bounds.
// The parameters must have passed check_grid_parameters.
void build_stretched_grid(const RunParameters& params, Array2D<float>& xg, Array2D<float>& yg);

// q to the power e >= 0 by square-and-multiply, each product rounded; e = 0 gives exactly 1.
float integer_power(float q, std::int32_t e);

}  // namespace surfgen
