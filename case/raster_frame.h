#pragma once
// Where a raster lies and in which frame a case on it is built: the frame chosen, the centre
// placed in it, the raster's own cell size there, and whether the raster covers an extent.

#include <array>
#include <string>

#include "case/case_options.h"
#include "import/import_options.h"
#include "support/status.h"

namespace surfgen::casegen {

struct RasterFrame {
  std::string name;     // the frame's name, "WGS 84 / UTM zone 16N"
  std::string t_srs;    // the frame for the importer: empty for the raster's own
  bool warped = false;  // the raster is reprojected into the frame
  double xcentre = 0.0, ycentre = 0.0;
  double cell_x = 0.0, cell_y = 0.0;  // the raster's own cell size in the frame
  // Where the raster lies: in the frame and in longitude and latitude (WGS 84).
  import::Window extent, lonlat;
  bool has_lonlat = false;
  // For the cover check.
  std::string source_wkt, frame_wkt;
  std::array<double, 6> geotransform{};
  int width = 0, height = 0;
};

// Opens options.dem and chooses the frame: --t-srs; else the raster's own when it is
// projected; else the UTM zone of the centre. Fails with exit status 2 on a raster that cannot
// be read, a frame that is not projected or not in metres, or a centre that cannot be placed.
Status survey_raster(const CaseOptions& options, RasterFrame& frame);

// Whether every point of need (absolute positions in the frame) lies within the raster's
// outermost cell centres. Fails with exit status 2 and a report that says which sides of need
// reach past them and where the raster lies, in the frame and in longitude and latitude.
Status check_cover(const RasterFrame& frame, const std::string& raster, const import::Window& need,
                   const std::string& what);

// The step between the positions rough_rot.vtk can hold near v: its 7 significant digits, or
// the float's own step where that is coarser (surfgen reads and turns positions in single
// precision). 0 at v = 0.
double position_resolution(double v);

// "x 1 .. 2, y 3 .. 4", plain decimals.
std::string extent_text(const import::Window& w);

}  // namespace surfgen::casegen
