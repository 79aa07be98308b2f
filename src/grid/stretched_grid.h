#pragma once
// Placement of the surface grid nodes in the centred frame, unturned.

#include "config/run_parameters.h"
#include "support/array2d.h"

namespace surfgen {

// Fills xg and yg (NI x NJ, allocated by the caller) from nig, njg, cofx, cofy and the bounds.
// The parameters must have passed check_grid_parameters.
void build_stretched_grid(const RunParameters& params, Array2D<float>& xg, Array2D<float>& yg);

}  // namespace surfgen
