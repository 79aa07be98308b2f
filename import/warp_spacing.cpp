/*
 * Chooses a spacing in frame units for a grid laid over a raster that may lie in another
 * projection. One cell is measured by carrying three neighbouring cell centres through the
 * geotransform and, when frame_wkt is set, through GDAL; a frame point is first mapped back to its
 * pixel. A fraction of the smaller side then gives the starting spacing, which is coarsened until
 * the node count fits kNodeBudget or the widest allowed spacing is reached.
 */
#include "import/warp_spacing.h"

#include <ogr_spatialref.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <vector>

#include "import/coverage.h"
#include "import/point_bilinear.h"

namespace surfgen::import {
namespace {

// v rounded to two significant digits, down or up.
double two_digits(double v, bool up) {
  // v must be positive. The unit is the place of the second digit: 18.63 gives 1 and so 18 rounded
  // down, 0.0734 gives 0.001 and so 0.073.
  const double unit = std::pow(10.0, std::floor(std::log10(v)) - 1.0);
  // The 1e-9 keeps a value that already has two digits from slipping a whole unit through division
  // error.
  const double n = up ? std::ceil(v / unit - 1e-9) : std::floor(v / unit + 1e-9);
  return std::max(n, 1.0) * unit;
}

}  // namespace

bool cell_sides_at_pixel(const RasterInFrame& r, double px, double py, double& along,
                         double& across) {
  std::unique_ptr<OGRCoordinateTransformation> to_frame;
  if (!r.frame_wkt.empty()) {
    OGRSpatialReference from, to;
    if (from.importFromWkt(r.raster_wkt.c_str()) != OGRERR_NONE ||
        to.importFromWkt(r.frame_wkt.c_str()) != OGRERR_NONE)
      return false;
    // Keeps x as easting or longitude, as the geotransform has it; otherwise a CRS defined
    // latitude first would swap the axes.
    from.SetAxisMappingStrategy(OAMS_TRADITIONAL_GIS_ORDER);
    to.SetAxisMappingStrategy(OAMS_TRADITIONAL_GIS_ORDER);
    to_frame.reset(OGRCreateCoordinateTransformation(&from, &to));
    if (!to_frame) return false;
  }
  const auto& gt = r.geotransform;
  const double c = std::floor(px) + 0.5, row = std::floor(py) + 0.5;
  double x[3] = {c, c + 1.0, c}, y[3] = {row, row, row + 1.0};
  for (int k = 0; k < 3; ++k) {
    // Both sums need the pixel coordinates, so x[k] and y[k] are overwritten only afterwards.
    const double gx = gt[0] + x[k] * gt[1] + y[k] * gt[2];
    const double gy = gt[3] + x[k] * gt[4] + y[k] * gt[5];
    x[k] = gx;
    y[k] = gy;
  }
  if (to_frame && !to_frame->Transform(3, x, y)) return false;
  along = std::hypot(x[1] - x[0], y[1] - y[0]);
  across = std::hypot(x[2] - x[0], y[2] - y[0]);
  return std::isfinite(along) && std::isfinite(across) && along > 0.0 && across > 0.0;
}

bool cell_sides_at(const RasterInFrame& r, double x, double y, double& along, double& across) {
  PixelMap map;
  if (!r.frame_wkt.empty()) {
    map.frame_wkt = r.frame_wkt;
    map.raster_wkt = r.raster_wkt;
  }
  map.geotransform = r.geotransform;
  std::vector<double> xs{x}, ys{y};
  std::vector<int> ok;
  if (!to_pixels(map, xs, ys, ok) || ok[0] == 0) return false;
  return cell_sides_at_pixel(r, xs[0], ys[0], along, across);
}

double fraction_spacing(double smaller_side) {
  return two_digits(kFineFraction * smaller_side, false);
}

double within_node_budget(double spacing, double widest,
                          const std::function<Window(double)>& extent_at, std::string& note) {
  // Nodes grow roughly as 1/d², hence the square root. With the extent 100 km plus two spacings a
  // side, 18 gives 5561² nodes, about 3.1e7; 18 * 1.76 = 31.7 rounds up to 32, whose 3131² nodes
  // fit. The extent is asked for again each round because it may depend on d, and the 1% minimum
  // keeps d growing.
  double d = spacing;
  for (int round = 0; round < 64 && d < widest; ++round) {
    const Window e = extent_at(d);
    const double nodes =
        (std::floor((e.xmax - e.xmin) / d) + 2.0) * (std::floor((e.ymax - e.ymin) / d) + 2.0);
    if (nodes <= kNodeBudget) break;
    d = two_digits(std::max(d * 1.01, d * std::sqrt(nodes / kNodeBudget)), true);
  }
  // The cap wins over the budget: a step to 32 with widest 30.5 returns 30.5, however many nodes
  // that gives.
  if (d > widest) d = widest;
  if (d != spacing) {
    note = "the fine spacing is " + plain(d) +
           (d == widest ? " (the warp's own for the raster)" : "") +
           ": a quarter of the raster's cell, " + plain(spacing) + ", would give more than " +
           plain(kNodeBudget) + " nodes";
  }
  return d;
}

}  // namespace surfgen::import
