#pragma once
// The spacing of a warped fine grid: the raster's cell measured in the case frame, a quarter of
// its smaller side, and coarser where the nodes would pass a budget. surfgen-import and
// surfgen-case both choose it here, so that the case checks the nodes the import writes.

#include <array>
#include <functional>
#include <string>

#include "import/import_options.h"

namespace surfgen::import {

// A warped fine grid's default spacing: this fraction of the raster's smaller cell side in the
// case frame, so that surfgen's own bilinear between the nodes stays close to the raster's;
// coarser where the nodes over the extent would pass the budget.
inline constexpr double kFineFraction = 0.25;
inline constexpr double kNodeBudget = 1e7;

// Where a raster lies against a frame: its geotransform and frame (WKT), and the frame (empty:
// the raster's own).
struct RasterInFrame {
  std::array<double, 6> geotransform{};
  std::string raster_wkt, frame_wkt;
};

// The sides of the raster's cell in the frame at the cell holding pixel (px, py), or holding
// the point (x, y) of the frame: the distances in the frame from its centre to the centres of
// its neighbours along a row (along) and along a column (across). false when GDAL cannot say.
bool cell_sides_at_pixel(const RasterInFrame& r, double px, double py, double& along,
                         double& across);
bool cell_sides_at(const RasterInFrame& r, double x, double y, double& along, double& across);

// kFineFraction of the smaller side, two significant digits, rounded down.
double fraction_spacing(double smaller_side);

// spacing, or the finest coarser one (two significant digits) whose nodes over extent_at(d) stay
// within kNodeBudget, but never coarser than widest (the spacing GDAL's warp gives the raster,
// or its cell's smaller side where that is wider: a larger grid keeps it); note names it when
// it is not spacing.
double within_node_budget(double spacing, double widest,
                          const std::function<Window(double)>& extent_at, std::string& note);

}  // namespace surfgen::import
