#pragma once
// Reading a raster through GDAL into a terrain grid in the case frame.

#include <functional>
#include <optional>
#include <string>

#include "import/footprint.h"
#include "import/height_grid.h"
#include "import/import_options.h"
#include "support/status.h"

namespace surfgen::import {

// The file in a case folder that records the case's frame, as WKT (surfgen-case writes it);
// an import without --t-srs warps into it.
inline constexpr const char* kFrameFile = "frame.wkt";

// What the summary tells about the raster and the frame.
struct RasterReport {
  std::string raster;   // "dem.tif (GTiff, 403 x 344 cells, band 1)"
  std::string frame;    // "WGS 84 / UTM zone 16N, warped with bilinear"
  bool warped = false;  // the nodes are the warp's, not the raster's own cells
  std::string note;     // the spacing, when the node budget and not the fraction chose it
  double dx = 0.0, dy = 0.0;
  std::string unit = "m";  // the case frame's linear unit, as messages name it
  std::string partial;     // the shortfall text when --allow-partial let one pass
  // --fill-nodata: raster cells it filled, and those it left as nodata.
  std::int64_t filled = 0, unfilled = 0;
  double fill_reach = 0.0;  // the farthest distance of a filled cell from the data, in the frame
  // Nodes over the footprint (those surfgen interpolates from: the outermost ones at or just
  // past it) or over the whole grid without one, how many are missing, and where.
  std::int64_t nodes_over = 0, missing_over = 0;
  Window missing_extent;  // absolute positions as written; meaningful when missing_over > 0
};

// Opens options.raster, puts it into the case frame and fills grid with the nodes covering the
// extent: --window, else footprint grown by the margin, else the whole raster. A raster whose
// rows and columns run along the frame's axes (either way, or exchanged) gives its own cell
// centres and values, flipped or transposed; --t-srs, --res or a turned geotransform warp it
// exactly (every node the resampling of the raster at its written position). Nodata and
// cells the warp could not fill become kMissingHeight; --fill-nodata fills voids first. Fails with
// exit status 2 on a raster that cannot be read, one in geographic degrees without --t-srs, a
// frame not in metres without --units-ok, and, unless --allow-partial, one whose nodes as
// surfgen holds them fall short of the footprint, whose outer cell edges fall short of
// --window, or that holds no data over the extent; with exit status 1 when memory is refused.
// progress gets the fraction read.
Status import_raster(const ImportOptions& options, const std::optional<Footprint>& footprint,
                     HeightGrid& grid, RasterReport& report,
                     const std::function<void(double)>& progress = {});

}  // namespace surfgen::import
