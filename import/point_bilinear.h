#pragma once
// The raster's own bilinear at exact positions of the case frame. Each node's position goes
// into the raster's cells through GDAL's exact transform and the geotransform, and the four
// cell centres around it are weighted in double precision, rounded to float once. A node is
// missing exactly when a corner it needs (one whose weight is above 0) is nodata or not
// finite, when it lies outside the raster's outermost cell centres, or when its position
// cannot be transformed. Each node is computed from its own position alone, so a position
// gets the same height whatever the grid around it or the thread count.

#include <array>
#include <functional>
#include <string>
#include <vector>

#include "import/height_grid.h"
#include "support/status.h"

class GDALRasterBand;

namespace surfgen::import {

// From the case frame into the raster's cells.
struct PixelMap {
  // The frames the positions are transformed between (WKT); both empty when the positions are
  // already in the raster's own frame.
  std::string frame_wkt, raster_wkt;
  std::array<double, 6> geotransform{};  // of the band's cell (0, 0) and its neighbours
};

// The pixel coordinates (column, row; 0 at the outer edge of cell 0) of positions x, y (in
// place). ok[k] is false where the transform fails. false when the transform cannot be made.
bool to_pixels(const PixelMap& map, std::vector<double>& x, std::vector<double>& y,
               std::vector<int>& ok);

// The bilinear of band at the nodes x[i], y[j] (absolute positions in the case frame), into
// grid.z (i fastest, x.size() * y.size()) and grid.missing, on threads threads. The positions
// are taken as written, rounded to float. progress gets the fraction done.
Status sample_point_bilinear(GDALRasterBand& band, const PixelMap& map,
                             const std::vector<double>& x, const std::vector<double>& y,
                             int threads, const std::string& raster, HeightGrid& grid,
                             const std::function<void(double)>& progress = {});

}  // namespace surfgen::import
