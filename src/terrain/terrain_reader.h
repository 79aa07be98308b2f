#pragma once
// Reading the two terrain files into the centred frame.

#include <filesystem>

#include "config/run_parameters.h"
#include "support/console.h"
#include "support/status.h"
#include "terrain/terrain_grid.h"

namespace surfgen {

// Reads topography/roug.dat (nir x njr records) into fine, shifts it by (xcentre, ycentre) and
// takes the fine extents from the corner nodes (fine holds at least 2 x 2 nodes, as the grid
// check requires). The console line comes after the open.
// Failures: exit status 2 with a report naming the file, the record and the line. The file is
// read on up to threads threads; the result and any report are the same for every count.
Status load_topography(const std::filesystem::path& case_dir, const RunParameters& params,
                       Console& console, TerrainGrid& fine, Extents& extents, int threads = 1);

// Reads topography/topo.wrf ((nim-1) x (njm-1) records) into meso, shifts it by the same centre
// and finds the mesoscale extents by search.
Status load_mesoscale(const std::filesystem::path& case_dir, const RunParameters& params,
                      Console& console, TerrainGrid& meso, Extents& extents, int threads = 1);

}  // namespace surfgen
