#pragma once
// Terrain height at every surface grid node, blended towards the mesoscale grid at the edges.

#include "config/run_parameters.h"
#include "grid/rotation.h"
#include "support/array2d.h"
#include "support/console.h"
#include "support/status.h"
#include "terrain/busca.h"
#include "terrain/terrain_grid.h"

namespace surfgen {

// 0.5 * (1 + tanh(((s - lo) * k) / (hi - lo)) / tanh(k)), in that order.
float smoother(float s, float lo, float hi, float k);

// Fills zg for ibcs = 1 (fine and meso blended) and 0 (fine alone); any other ibcs gives 0.0
// everywhere. meso and meso_extents are required for ibcs = 1 and used only then. Node order
// i outer, j inner; one console line per node outside a grid. Nodes are sampled in blocks on up
// to threads threads; the heights, the console lines (in node order) and the failure reported
// (the first in node order) are the same for every count.
// A lookup whose cell has a corner below -998.0 gives the missing height -999.0 (after the check
// that stops the run on a height that is not finite); the node then takes its height from the
// table of missing heights like a node outside that grid. *missing_cells, when given, counts the
// nodes that met such a cell. A blended height that is not finite stops the run (exit status 2).
// The grids come with their locators, found once for every surface sampled over them.
Status sample_terrain(const RunParameters& params, const Rotation& rotation,
                      const Array2D<float>& xg, const Array2D<float>& yg, const CellLocator& fine,
                      const Extents& fine_extents, const CellLocator* meso,
                      const Extents* meso_extents, Console& console, Array2D<float>& zg,
                      int threads = 1, std::int64_t* missing_cells = nullptr);

}  // namespace surfgen
