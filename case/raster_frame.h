#pragma once
// Where a raster lies and in which frame a case on it is built: the frame chosen, the centre
// placed in it, the raster's own cell size there, and whether the raster covers an extent.

#include <array>
#include <string>

#include "case/case_options.h"
#include "import/coverage.h"
#include "import/footprint.h"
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
  // The fine terrain is the raster's own cells (not warped, rows along the frame's axes, no
  // --fine-res); else it is warped to fine_spacing (before the node budget).
  bool own_cells = false;
  double fine_spacing = 0.0;
  double fine_side = 0.0;  // the raster's smaller cell side in the frame at the centre
  // The box a warp into the frame covers (xmin, ymin, xmax, ymax): its target cells have their
  // edges on multiples of the spacing, and those inside the box are offered.
  std::array<double, 4> warp_box{};
};

// The terrain nodes one grid of a case takes, as the importer offers them in the frame.
struct TerrainNodes {
  import::Axis x, y;
  bool own_cells = false;  // the raster's cell centres, each node one raster cell
  // Half a node's cell in x and y when a node is the average of its cell (0: a point sample,
  // bilinear between the raster's cell centres).
  double half_x = 0.0, half_y = 0.0;
};

// The fine terrain's nodes: the raster's own cells, or a warp at the fine spacing.
TerrainNodes fine_nodes(const RasterFrame& frame);
// The mesoscale terrain's nodes: the raster averaged into cells of spacing on a side.
TerrainNodes meso_nodes(const RasterFrame& frame, double spacing);

// Whether every node the sampling of footprint takes (the nodes around each surface node, as
// surfgen holds them) exists and reads only the raster's own cells: a point sample lies within
// the raster's outermost cell centres, an averaged node's cell within its outer edges. When not,
// shortfall says by how much on each side ("east by 1200 m"; a warp's is about that).
// outline is the turned grid's corner nodes (absolute, in order around it): a warp's nodes are
// read only around it, so its box's corners beyond the grid may lie off the raster.
using Outline = std::array<std::array<double, 2>, 4>;
// The corners of a box, as an outline (all the box's nodes are then read).
Outline box_outline(const import::Window& box);
bool nodes_hold(const RasterFrame& frame, const TerrainNodes& nodes,
                const import::Footprint& footprint, const Outline& outline, std::string& shortfall);

// Whether the case centre lies within the raster's outermost cell centres.
bool centre_on_raster(const RasterFrame& frame);

// Where the nodes of a grid may lie: its outermost usable nodes, in the frame and, for the
// fine terrain, the raster's outermost cell centres in longitude and latitude.
std::string usable_text(const RasterFrame& frame, const TerrainNodes& nodes);

// Opens options.dem and chooses the frame: --t-srs; else the raster's own when it is
// projected; else the UTM zone of the centre. Fails with exit status 2 on a raster that cannot
// be read, a frame that is not projected or not in metres, or a centre that cannot be placed.
Status survey_raster(const CaseOptions& options, RasterFrame& frame);

// The step between the positions rough_rot.vtk can hold near v: its 7 significant digits, or
// the float's own step where that is coarser (surfgen reads and turns positions in single
// precision). 0 at v = 0.
double position_resolution(double v);

// "x 1 .. 2, y 3 .. 4", plain decimals.
std::string extent_text(const import::Window& w);

}  // namespace surfgen::casegen
