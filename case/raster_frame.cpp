#include "case/raster_frame.h"

#include <gdal_priv.h>
#include <ogr_spatialref.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <memory>
#include <vector>

#include "import/gdal_handles.h"
#include "import/raster_path.h"
#include "import/warp_spacing.h"
#include "support/number_format.h"

namespace surfgen::casegen {
namespace {

using import::Dataset;
using import::QuietErrors;
using import::suggested_warp_grid;
using import::wkt_of;
// (A line may not start with the word import: formatters take it for a module import.)
using Axis = surfgen::import::Axis;
using Window = surfgen::import::Window;

Status failure(const std::string& raster, const std::string& why) {
  return Status::fail(kExitIo, raster + ": " + why);
}

// WKT does not carry the axis mapping, so it has to be set again after the import. Without it a
// frame such as EPSG:4326 would take latitude first and swap x and y.
bool import_wkt(const std::string& wkt, OGRSpatialReference& srs) {
  if (srs.importFromWkt(wkt.c_str()) != OGRERR_NONE) return false;
  srs.SetAxisMappingStrategy(OAMS_TRADITIONAL_GIS_ORDER);
  return true;
}

using Transform = std::unique_ptr<OGRCoordinateTransformation>;

// The result is empty when GDAL can build no transformation, so callers test it before use.
Transform transform_between(const OGRSpatialReference& from, const OGRSpatialReference& to) {
  return Transform(OGRCreateCoordinateTransformation(&from, &to));
}

OGRSpatialReference wgs84() {
  OGRSpatialReference s;
  s.importFromEPSG(4326);
  s.SetAxisMappingStrategy(OAMS_TRADITIONAL_GIS_ORDER);
  return s;
}

// Points along the raster's outer edges (pixel coordinates), every side cut into n parts.
std::vector<std::array<double, 2>> outline(double w, double h, int n) {
  // Gives 4 (n + 1) points. Each corner appears twice, which does not matter to a minimum or
  // maximum.
  std::vector<std::array<double, 2>> p;
  for (int k = 0; k <= n; ++k) {
    const double t = double(k) / n;
    p.push_back({t * w, 0.0});
    p.push_back({t * w, h});
    p.push_back({0.0, t * h});
    p.push_back({w, t * h});
  }
  return p;
}

// The box around the raster's outline mapped into to (from pixels through the geotransform).
bool outline_box(const RasterFrame& f, const OGRSpatialReference& src,
                 const OGRSpatialReference* to, import::Window& box) {
  // With to null, t stays empty and the box is measured in the raster's own frame.
  Transform t;
  if (to != nullptr) {
    t = transform_between(src, *to);
    if (!t) return false;
  }
  const auto& gt = f.geotransform;
  // The box starts inside out, so the first mapped point sets all four sides. It is still inside
  // out when the result is false.
  box = {1e300, 1e300, -1e300, -1e300};
  bool any = false;
  // A straight raster edge can bow outwards once projected, so the corners alone could give too
  // small a box. Each edge is sampled at 65 points.
  for (const auto& [c, r] : outline(f.width, f.height, 64)) {
    double x = gt[0] + c * gt[1] + r * gt[2];
    double y = gt[3] + c * gt[4] + r * gt[5];
    // A point that cannot be mapped is left out, and the box then bounds only the others. One
    // mapped point is enough for success.
    if (t && !t->Transform(1, &x, &y)) continue;
    box.xmin = std::min(box.xmin, x);
    box.xmax = std::max(box.xmax, x);
    box.ymin = std::min(box.ymin, y);
    box.ymax = std::max(box.ymax, y);
    any = true;
  }
  return any;
}

// The UTM zone of a longitude and latitude, as EPSG:326zz (north) or EPSG:327zz (south).
std::string utm_zone(double lon, double lat) {
  // Longitude -87 gives floor(93 / 6) + 1 = 16. Longitude 180 would give 61, which the clamp
  // brings back to 60.
  const int zone = std::clamp(static_cast<int>(std::floor((lon + 180.0) / 6.0)) + 1, 1, 60);
  return "EPSG:" + std::to_string((lat >= 0.0 ? 32600 : 32700) + zone);
}

// A transverse Mercator frame on WGS 84 with its origin at (lon, lat), scale 1 there: positions
// near the centre are small numbers, which single precision resolves to fractions of a
// millimetre.
OGRSpatialReference local_frame(double lon, double lat) {
  OGRSpatialReference s;
  const std::string name = "transverse Mercator at longitude " + plain_decimal(lon) +
                           ", latitude " + plain_decimal(lat) + " (WGS 84)";
  s.SetProjCS(name.c_str());
  s.SetWellKnownGeogCS("WGS84");
  s.SetTM(lat, lon, 1.0, 0.0, 0.0);
  s.SetLinearUnits(SRS_UL_METER, 1.0);
  s.SetAxisMappingStrategy(OAMS_TRADITIONAL_GIS_ORDER);
  return s;
}

// The ends are narrowed to float for the message text, which leaves about seven significant
// digits. The cover check compares doubles.
std::string range(double a, double b) {
  return plain_decimal(float(a)) + " .. " + plain_decimal(float(b));
}

// The target cells of a warp at spacing (dx, dy) whose edges lie on multiples of it within
// box, as the importer offers them.
Axis warp_axis(double lo, double hi, double d) {
  const double k0 = std::ceil(lo / d - 1e-9), k1 = std::floor(hi / d + 1e-9) - 1;
  // Counts past any grid that could be asked for are all one here (and stay in range).
  const double count = std::clamp(k1 - k0 + 1, 0.0, 1e15);
  return Axis{(k0 + 0.5) * d, d, static_cast<std::int64_t>(count)};
}

// Node k of a raster dimension of pixel size p (either sign) from origin o, k from the lower
// coordinate up.
Axis own_axis(double o, double p, std::int64_t n) {
  return p > 0.0 ? Axis{o + 0.5 * p, p, n} : Axis{o + (double(n) - 0.5) * p, -p, n};
}

// The four sides of the raster's outline inset by inset cells (0.5: through the outermost cell
// centres), mapped into to (nullptr: the raster's own frame), named by where they lie: points
// of the westmost, eastmost, southmost and northmost side.
struct Sides {
  std::vector<std::array<double, 2>> west, east, south, north;
};
bool outline_sides(const RasterFrame& f, const OGRSpatialReference& src,
                   const OGRSpatialReference* to, double inset, Sides& sides) {
  Transform t;
  if (to != nullptr) {
    t = transform_between(src, *to);
    if (!t) return false;
  }
  const auto& gt = f.geotransform;
  const double c0 = inset, c1 = f.width - inset, r0 = inset, r1 = f.height - inset;
  std::array<std::vector<std::array<double, 2>>, 4> side;
  const int n = 64;
  for (int k = 0; k <= n; ++k) {
    const double u = double(k) / n;
    const double pixel[4][2] = {{c0 + u * (c1 - c0), r0},
                                {c0 + u * (c1 - c0), r1},
                                {c0, r0 + u * (r1 - r0)},
                                {c1, r0 + u * (r1 - r0)}};
    for (int s = 0; s < 4; ++s) {
      double x = gt[0] + pixel[s][0] * gt[1] + pixel[s][1] * gt[2];
      double y = gt[3] + pixel[s][0] * gt[4] + pixel[s][1] * gt[5];
      if (t && !t->Transform(1, &x, &y)) return false;
      side[std::size_t(s)].push_back({x, y});
    }
  }
  const auto mean = [](const std::vector<std::array<double, 2>>& p, int axis) {
    double m = 0.0;
    for (const auto& q : p) m += q[std::size_t(axis)];
    return m / double(p.size());
  };
  const auto pick = [&](int axis, bool most) {
    std::size_t best = 0;
    for (std::size_t s = 1; s < 4; ++s) {
      const double a = mean(side[s], axis), b = mean(side[best], axis);
      if (most ? a > b : a < b) best = s;
    }
    return side[best];
  };
  sides = Sides{pick(0, false), pick(0, true), pick(1, false), pick(1, true)};
  return true;
}

// The box within the sides: the innermost point of each.
Window inner_box(const Sides& s) {
  Window w{-1e300, -1e300, 1e300, 1e300};
  for (const auto& p : s.west) w.xmin = std::max(w.xmin, p[0]);
  for (const auto& p : s.east) w.xmax = std::min(w.xmax, p[0]);
  for (const auto& p : s.south) w.ymin = std::max(w.ymin, p[1]);
  for (const auto& p : s.north) w.ymax = std::min(w.ymax, p[1]);
  return w;
}

// The nodes of axis within lo .. hi: the first and last, or false when none.
bool nodes_within(const import::Axis& a, double lo, double hi, double& first, double& last) {
  if (a.count <= 0) return false;
  const double k0 = std::max(0.0, std::ceil((lo - a.first) / a.step - 1e-9));
  const double k1 = std::min(double(a.count - 1), std::floor((hi - a.first) / a.step + 1e-9));
  if (k1 < k0) return false;
  first = a.at(std::int64_t(k0));
  last = a.at(std::int64_t(k1));
  return true;
}
}  // namespace

double position_resolution(double v) {
  const double a = std::fabs(v);
  if (!(a > 0.0)) return 0.0;
  const double digits = std::pow(10.0, std::floor(std::log10(a)) - 6.0);
  const float f = static_cast<float>(a);
  const double step = double(std::nextafter(f, std::numeric_limits<float>::infinity())) - double(f);
  return std::max(digits, step);
}

std::string extent_text(const import::Window& w) {
  return "x " + range(w.xmin, w.xmax) + ", y " + range(w.ymin, w.ymax);
}

Status survey_raster(const CaseOptions& o, RasterFrame& f) {
  GDALAllRegister();
  QuietErrors quiet;
  const std::string& name = o.dem;
  if (Status s = import::check_raster_name(name); !s.is_ok()) return s;
  const Dataset handle(GDALOpenEx(name.c_str(),
                                  GDAL_OF_RASTER | GDAL_OF_READONLY | GDAL_OF_VERBOSE_ERROR,
                                  nullptr, nullptr, nullptr));
  if (!handle) return failure(name, "cannot open as a raster: " + QuietErrors::last());
  GDALDataset* ds = GDALDataset::FromHandle(handle.get());
  if (ds->GetRasterCount() == 0) return failure(name, "holds no raster band");
  if (ds->GetGeoTransform(f.geotransform.data()) != CE_None)
    return failure(name, "has no georeferencing: the positions of its cells are unknown");
  f.width = ds->GetRasterXSize();
  f.height = ds->GetRasterYSize();
  const OGRSpatialReference* raw = ds->GetSpatialRef();
  if (raw == nullptr)
    return failure(name, "names no coordinate frame, so no place can be found on it");
  OGRSpatialReference src(*raw);
  src.SetAxisMappingStrategy(OAMS_TRADITIONAL_GIS_ORDER);
  f.source_wkt = wkt_of(src);

  // The frame: --t-srs, the raster's own when projected, or the UTM zone of the centre.
  OGRSpatialReference frame;
  const bool local = o.t_srs == "local";
  const bool utm = o.t_srs == "utm" || (o.t_srs.empty() && !src.IsProjected());
  if ((utm || local) && !o.lon) {
    return failure(name,
                   std::string(local               ? "--t-srs local is a frame around the centre"
                               : src.IsProjected() ? "--t-srs utm is the UTM zone of the centre"
                                                   : "is in longitude and latitude, so the case "
                                                     "frame is the UTM zone of the centre") +
                       ": give the centre as --centre LON LAT (or a projected frame with --t-srs)");
  }
  if (utm) {
    f.t_srs = utm_zone(*o.lon, *o.lat);
  } else if (local) {
    frame = local_frame(*o.lon, *o.lat);
    f.t_srs = wkt_of(frame);
  } else {
    f.t_srs = o.t_srs;
  }
  if (f.t_srs.empty()) {
    frame = src;
  } else if (!local && frame.SetFromUserInput(f.t_srs.c_str()) != OGRERR_NONE) {
    return failure(name, "--t-srs " + f.t_srs +
                             " is not a frame GDAL knows; give EPSG:NNNN, a PROJ string or WKT");
  }
  frame.SetAxisMappingStrategy(OAMS_TRADITIONAL_GIS_ORDER);
  if (!frame.IsProjected())
    return failure(
        name, "the case frame " + f.t_srs + " is not projected; the surface is built in metres");
  f.name = frame.GetName() != nullptr ? frame.GetName() : "unnamed frame";
  const char* unit = nullptr;
  if (std::fabs(frame.GetLinearUnits(&unit) - 1.0) > 1e-12) {
    return failure(name, "the case frame (" + f.name + ") is in " +
                             (unit != nullptr ? std::string(unit) : std::string("unnamed units")) +
                             ", not metres: pass --t-srs with a frame in metres, such as "
                             "--t-srs utm");
  }
  f.warped = !f.t_srs.empty() && !frame.IsSame(&src);
  if (!f.warped) f.t_srs.clear();
  f.frame_wkt = wkt_of(frame);

  // The centre in the frame.
  if (o.lon) {
    const OGRSpatialReference geo = wgs84();
    Transform t = transform_between(geo, frame);
    double x = *o.lon, y = *o.lat;
    if (!t || !t->Transform(1, &x, &y) || !std::isfinite(x) || !std::isfinite(y)) {
      return failure(name, "the centre cannot be placed in the case frame " + f.name + ": " +
                               QuietErrors::last());
    }
    f.xcentre = x;
    f.ycentre = y;
  } else {
    f.xcentre = *o.x;
    f.ycentre = *o.y;
  }

  // The raster's own cell size in the frame: its cells where they run along the frame's
  // axes, else the spacing GDAL's warp would choose (as the importer's warp does).
  const auto& gt = f.geotransform;
  const bool aligned = gt[2] == 0.0 && gt[4] == 0.0, transposed = gt[1] == 0.0 && gt[5] == 0.0;
  double sgt[6];
  if (!suggested_warp_grid(handle.get(), f.warped ? f.frame_wkt : std::string(), sgt,
                           f.warp_box.data()))
    return failure(name, "cannot be warped: " + QuietErrors::last());
  f.own_cells = !f.warped && (aligned || transposed) && !o.fine_res;
  if (!f.warped && (aligned || transposed)) {
    f.cell_x = std::fabs(aligned ? gt[1] : gt[2]);
    f.cell_y = std::fabs(aligned ? gt[5] : gt[4]);
  } else {
    f.cell_x = sgt[1];
    f.cell_y = -sgt[5];
  }
  // A warped fine grid's spacing, chosen as the importer chooses it: from the raster's cell at
  // the centre.
  if (o.fine_res) {
    f.fine_spacing = *o.fine_res;
  } else if (!f.own_cells) {
    import::RasterInFrame r;
    r.geotransform = f.geotransform;
    if (f.warped) {
      r.raster_wkt = f.source_wkt;
      r.frame_wkt = f.frame_wkt;
    }
    double along = 0.0, across = 0.0;
    const bool measured = import::cell_sides_at(r, f.xcentre, f.ycentre, along, across);
    f.fine_side = measured ? std::min(along, across) : std::min(f.cell_x, f.cell_y);
    f.fine_spacing = import::fraction_spacing(f.fine_side);
  }

  if (!outline_box(f, src, f.warped ? &frame : nullptr, f.extent))
    return failure(name, "its outline cannot be placed in the case frame " + f.name);
  const OGRSpatialReference geo = wgs84();
  f.has_lonlat = outline_box(f, src, &geo, f.lonlat);
  return Status::ok();
}

TerrainNodes fine_nodes(const RasterFrame& f) {
  TerrainNodes n;
  const auto& gt = f.geotransform;
  if (f.own_cells) {
    const bool aligned = gt[2] == 0.0 && gt[4] == 0.0;
    n.own_cells = true;
    n.x = aligned ? own_axis(gt[0], gt[1], f.width) : own_axis(gt[0], gt[2], f.height);
    n.y = aligned ? own_axis(gt[3], gt[5], f.height) : own_axis(gt[3], gt[4], f.width);
    return n;
  }
  n.x = warp_axis(f.warp_box[0], f.warp_box[2], f.fine_spacing);
  n.y = warp_axis(f.warp_box[1], f.warp_box[3], f.fine_spacing);
  return n;
}

TerrainNodes meso_nodes(const RasterFrame& f, double spacing) {
  TerrainNodes n;
  n.x = warp_axis(f.warp_box[0], f.warp_box[2], spacing);
  n.y = warp_axis(f.warp_box[1], f.warp_box[3], spacing);
  n.half_x = n.half_y = 0.5 * spacing;
  return n;
}

Outline box_outline(const import::Window& b) {
  return {{{b.xmin, b.ymin}, {b.xmax, b.ymin}, {b.xmax, b.ymax}, {b.xmin, b.ymax}}};
}

bool nodes_hold(const RasterFrame& f, const TerrainNodes& nodes, const import::Footprint& fp,
                const Outline& outline, std::string& shortfall) {
  const import::Shortfall reach = import::shortfall(nodes.x, nodes.y, fp);
  shortfall = reach.text();
  if (nodes.own_cells) return !reach.any();
  // The cells a warp's nodes read around the turned grid's edges (the grid lies within them): a
  // point's value comes from the raster's cell centres around it, an averaged node's from the
  // whole raster cells of its cell.
  QuietErrors quiet;
  OGRSpatialReference src, frame;
  double inv[6];
  if (!import_wkt(f.source_wkt, src) || !import_wkt(f.frame_wkt, frame) ||
      !GDALInvGeoTransform(const_cast<double*>(f.geotransform.data()), inv)) {
    shortfall = "its cells cannot be found from the case frame";
    return false;
  }
  Transform t = transform_between(frame, src);
  const double inset = nodes.half_x > 0.0 ? 0.0 : 0.5;
  const double lo_c = inset, hi_c = f.width - inset, lo_r = inset, hi_r = f.height - inset;
  const double cell = std::max(f.cell_x, f.cell_y);
  // How far past the usable cells, in the frame, on each compass side.
  double past[4] = {0.0, 0.0, 0.0, 0.0};  // west, east, south, north
  bool lost[4] = {false, false, false, false};
  const int n = 256;
  for (std::size_t e = 0; e < 4; ++e) {
    const auto& p0 = outline[e];
    const auto& p1 = outline[(e + 1) % 4];
    for (int k = 0; k <= n; ++k) {
      const double u = double(k) / n;
      const double px = p0[0] + u * (p1[0] - p0[0]), py = p0[1] + u * (p1[1] - p0[1]);
      // The corners of the terrain cell that holds the point, and of an averaged node's cell.
      const auto around = [](const import::Axis& a, double v, double half, bool up) {
        const double k = (v - a.first) / a.step;
        return a.at(std::int64_t(up ? std::ceil(k) : std::floor(k))) + (up ? half : -half);
      };
      for (const double x0 :
           {around(nodes.x, px, nodes.half_x, false), around(nodes.x, px, nodes.half_x, true)}) {
        for (const double y0 :
             {around(nodes.y, py, nodes.half_y, false), around(nodes.y, py, nodes.half_y, true)}) {
          double x = x0, y = y0;
          // Named by where the point lies from the centre.
          const double rx = x - f.xcentre, ry = y - f.ycentre;
          const std::size_t side =
              std::fabs(rx) >= std::fabs(ry) ? (rx < 0.0 ? 0 : 1) : (ry < 0.0 ? 2 : 3);
          if (!t || !t->Transform(1, &x, &y)) {
            lost[side] = true;
            continue;
          }
          const double c = inv[0] + x * inv[1] + y * inv[2];
          const double r = inv[3] + x * inv[4] + y * inv[5];
          past[side] = std::max({past[side], lo_c - c, c - hi_c, lo_r - r, r - hi_r});
        }
      }
    }
  }
  std::string text;
  const char* names[4] = {"west", "east", "south", "north"};
  for (std::size_t s = 0; s < 4; ++s) {
    // A thousandth of a cell is the rounding of the transforms, no shortfall.
    if (!lost[s] && past[s] <= 1e-3) continue;
    if (!text.empty()) text += ", ";
    text += std::string(names[s]) +
            (lost[s] ? " (beyond where the frame reaches)"
                     : " by about " + plain_decimal(float(std::ceil(past[s] * cell))) + " m");
  }
  if (text.empty()) text = reach.text();  // the warp's own nodes end first
  shortfall = text;
  return text.empty();
}

bool centre_on_raster(const RasterFrame& f) {
  QuietErrors quiet;
  OGRSpatialReference src, frame;
  double inv[6];
  if (!import_wkt(f.source_wkt, src) || !import_wkt(f.frame_wkt, frame) ||
      !GDALInvGeoTransform(const_cast<double*>(f.geotransform.data()), inv))
    return false;
  Transform t = transform_between(frame, src);
  double x = f.xcentre, y = f.ycentre;
  if (!t || !t->Transform(1, &x, &y)) return false;
  const double c = inv[0] + x * inv[1] + y * inv[2];
  const double r = inv[3] + x * inv[4] + y * inv[5];
  return c >= 0.5 && c <= f.width - 0.5 && r >= 0.5 && r <= f.height - 0.5;
}

std::string usable_text(const RasterFrame& f, const TerrainNodes& nodes) {
  QuietErrors quiet;
  OGRSpatialReference src, frame;
  if (!import_wkt(f.source_wkt, src) || !import_wkt(f.frame_wkt, frame)) return "unknown";
  // In the frame: the outermost nodes themselves, or those of a warp within the usable cells.
  import::Window w{nodes.x.first, nodes.y.first, nodes.x.at(nodes.x.count - 1),
                   nodes.y.at(nodes.y.count - 1)};
  bool known = nodes.x.count > 0 && nodes.y.count > 0;
  if (known && !nodes.own_cells) {
    Sides sides;
    const double inset = nodes.half_x > 0.0 ? 0.0 : 0.5;
    known = outline_sides(f, src, f.warped ? &frame : nullptr, inset, sides);
    if (known) {
      const import::Window in = inner_box(sides);
      known =
          nodes_within(nodes.x, in.xmin + nodes.half_x, in.xmax - nodes.half_x, w.xmin, w.xmax) &&
          nodes_within(nodes.y, in.ymin + nodes.half_y, in.ymax - nodes.half_y, w.ymin, w.ymax);
    }
  }
  std::string text = known ? extent_text(w) : std::string("none");
  text += " in the case frame (" + f.name + ")";
  const OGRSpatialReference geo = wgs84();
  if (nodes.half_x > 0.0) {
    // The box of the outermost whole cells, its corners in longitude and latitude.
    Transform to_geo = transform_between(frame, geo);
    double lon[4] = {w.xmin, w.xmax, w.xmax, w.xmin}, lat[4] = {w.ymin, w.ymin, w.ymax, w.ymax};
    if (known && to_geo && to_geo->Transform(4, lon, lat)) {
      text += ", longitude " + range(std::max(lon[0], lon[3]), std::min(lon[1], lon[2])) +
              ", latitude " + range(std::max(lat[0], lat[1]), std::min(lat[2], lat[3])) +
              " (WGS 84)";
    }
    return text;
  }
  // The raster's outermost cell centres in longitude and latitude.
  Sides sides;
  if (outline_sides(f, src, &geo, 0.5, sides)) {
    const import::Window g = inner_box(sides);
    text += ", longitude " + range(g.xmin, g.xmax) + ", latitude " + range(g.ymin, g.ymax) +
            " (WGS 84)";
  }
  return text;
}

}  // namespace surfgen::casegen
