#pragma once
// Reading a raster through GDAL into a terrain grid in the case frame.

#include <functional>
#include <optional>
#include <string>

#include "import/height_grid.h"
#include "import/import_options.h"
#include "support/status.h"

namespace surfgen::import {

// What the summary tells about the raster and the frame.
struct RasterReport {
  std::string raster;  // "dem.tif (GTiff, 403 x 344 cells, band 1)"
  std::string frame;   // "WGS 84 / UTM zone 16N, warped with bilinear"
  double dx = 0.0, dy = 0.0;
  std::string partial;  // the shortfall text when --allow-partial let one pass
};

// Opens options.raster, puts it into the case frame (warping it when --t-srs or --res ask
// for it or the raster is not north-up) and fills grid with the nodes covering the extent:
// --window, else footprint grown by the margin, else the whole raster. The nodes lie at cell
// centres; nodata and cells the warp could not fill become kMissing. Fails with exit status 2
// on a raster that cannot be read, one in geographic degrees without --t-srs, and one that
// falls short of the footprint (its outermost cell centres) or of --window (its outer cell
// edges) unless --allow-partial. progress gets the fraction read.
Status import_raster(const ImportOptions& options, const std::optional<Window>& footprint,
                     HeightGrid& grid, RasterReport& report,
                     const std::function<void(double)>& progress = {});

}  // namespace surfgen::import
