#pragma once
// The arrays that carry data from phase to phase, allocated once after the parameter check.

#include <cstdint>

#include "config/run_parameters.h"
#include "support/array2d.h"
#include "support/status.h"
#include "terrain/terrain_grid.h"

namespace surfgen {

struct WorkingArrays {
  TerrainGrid fine;           // xt, yt, zt: nir x njr
  Array2D<float> xg, yg, zg;  // NI x NJ
  TerrainGrid meso;           // xm, ym, zm: (nim - 1) x (njm - 1), ibcs = 1 only
};

// The bytes of all the arrays a run of params allocates (saturating).
std::uint64_t working_array_bytes(const RunParameters& params);

// Allocates xt, yt, zt, then xg, yg, zg, then (ibcs = 1) xm, ym, zm, once their size, with what
// a thread needs beside them, has been found to fit in the memory the process may take
// (memory_room); threads is lowered to the count whose buffers and stacks fit too. Arrays that
// do not fit, or a refused request, fail with exit status 1 and the out-of-memory report.
Status allocate_working_arrays(const RunParameters& params, int& threads, WorkingArrays& arrays);

// For a run that keeps the terrain grids it holds: xg, yg, zg alone, checked and allocated
// in the same way.
Status allocate_surface_arrays(const RunParameters& params, int& threads, WorkingArrays& arrays);

}  // namespace surfgen
