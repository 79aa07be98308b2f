#pragma once
// The check of the run parameters that the grid construction and the terrain search need.

#include "config/run_parameters.h"
#include "support/console.h"
#include "support/status.h"

namespace surfgen {

// Checks, in order: x then y (node count, central width, central cell inside the grid), each
// stretched zone with free nodes (bracketed, then solved: a " WARNING : " line when its ratio
// stalls), then the terrain grid sizes. A rejected set writes one " Invalid " line and fails
// with exit status 1.
Status check_grid_parameters(const RunParameters& params, Console& console);

}  // namespace surfgen
