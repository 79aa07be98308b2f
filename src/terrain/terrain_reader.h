#pragma once
// Reading the two terrain files into the centred frame.

#include <filesystem>
#include <string>

#include "config/run_parameters.h"
#include "support/console.h"
#include "support/status.h"
#include "terrain/terrain_grid.h"

namespace surfgen {

// The terrain files of a case directory.
inline constexpr const char* kFineTerrainFile = "topography/roug.dat";
inline constexpr const char* kMesoTerrainFile = "topography/topo.wrf";

// The name reports give file of case_dir: the case directory as the user gave it, then the
// name ("." adds nothing).
std::string terrain_report_name(const std::filesystem::path& case_dir, const char* file);

// The console line a reading of the fine (or the mesoscale) terrain file starts with, written
// and flushed as the reading writes it.
void announce_terrain_reading(Console& console, bool meso);

// Reads topography/roug.dat (nir x njr records) into fine, shifts it by (xcentre, ycentre) and
// takes the fine extents from the corner nodes (fine holds at least 2 x 2 nodes, as the grid
// check requires). The console line comes after the open.
// Failures: exit status 2 with a report naming the file, the record and the line. The file is
// read on up to threads threads; the result and any report are the same for every count.
// *note, when given, gets a note for the error stream when x does not increase along some row
// of records or y along some column (nir and njr may not match the file), else empty.
Status load_topography(const std::filesystem::path& case_dir, const RunParameters& params,
                       Console& console, TerrainGrid& fine, Extents& extents, int threads = 1,
                       std::string* note = nullptr);

// Reads topography/topo.wrf ((nim-1) x (njm-1) records) into meso, shifts it by the same centre
// and finds the mesoscale extents by search; *note as for the fine grid (nim and njm).
Status load_mesoscale(const std::filesystem::path& case_dir, const RunParameters& params,
                      Console& console, TerrainGrid& meso, Extents& extents, int threads = 1,
                      std::string* note = nullptr);

// The note for a grid whose x does not increase along some row of records or whose y does not
// along some column: the first such node in record order and its neighbour, and that sizes
// ("nir and njr") may not match the file; empty for a grid in order. Large grids are looked
// through on up to threads threads, with the same note for every count.
std::string grid_shape_note(const TerrainGrid& grid, const char* sizes, int threads = 1);

}  // namespace surfgen
