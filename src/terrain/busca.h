#pragma once
// Cell search and bilinear interpolation in a terrain grid.

#include "support/console.h"
#include "support/status.h"
#include "terrain/terrain_grid.h"

namespace surfgen {

// Per-grid facts found once, so that the first guess is a binary search where the middle row
// and column increase strictly.
struct CellLocator {
  explicit CellLocator(const TerrainGrid& grid);
  const TerrainGrid& grid;
  bool row_increasing = false;     // gx(., nj/2) strictly increasing
  bool column_increasing = false;  // gy(ni/2, .) strictly increasing
};

// Height pz at (px, py). A point that finds no anchor writes "ERROR type 1" and fails with
// exit status 1.
Status busca(float px, float py, float& pz, const CellLocator& locator, Console& console);

}  // namespace surfgen
