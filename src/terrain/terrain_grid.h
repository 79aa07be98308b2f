#pragma once
// A terrain grid as held in memory, and its extents.

#include <string>

#include "support/array2d.h"

namespace surfgen {

// ni x nj nodes; x and y in the centred frame, z the terrain height. The driver allocates the
// three arrays; the loader fills them.
struct TerrainGrid {
  Array2D<float> x;
  Array2D<float> y;
  Array2D<float> z;
  std::string file;  // as reports name it (case directory and name), set by the loader
  std::int32_t ni() const { return x.ni(); }
  std::int32_t nj() const { return x.nj(); }
};

// A point is outside when x > xmax, x < xmin, y > ymax or y < ymin (tests with NaN are false).
struct Extents {
  float xmin = 0.0f;
  float xmax = 0.0f;
  float ymin = 0.0f;
  float ymax = 0.0f;
};

}  // namespace surfgen
