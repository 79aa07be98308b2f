#include "case/raster_frame.h"

#include <gdal_priv.h>
#include <ogr_spatialref.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <memory>
#include <vector>

#include "import/gdal_handles.h"
#include "support/number_format.h"

namespace surfgen::casegen {
namespace {

using import::Dataset;
using import::QuietErrors;
using import::suggested_warp_grid;
using import::wkt_of;

Status failure(const std::string& raster, const std::string& why) {
  return Status::fail(kExitIo, raster + ": " + why);
}

bool import_wkt(const std::string& wkt, OGRSpatialReference& srs) {
  if (srs.importFromWkt(wkt.c_str()) != OGRERR_NONE) return false;
  srs.SetAxisMappingStrategy(OAMS_TRADITIONAL_GIS_ORDER);
  return true;
}

using Transform = std::unique_ptr<OGRCoordinateTransformation>;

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
  Transform t;
  if (to != nullptr) {
    t = transform_between(src, *to);
    if (!t) return false;
  }
  const auto& gt = f.geotransform;
  box = {1e300, 1e300, -1e300, -1e300};
  bool any = false;
  for (const auto& [c, r] : outline(f.width, f.height, 64)) {
    double x = gt[0] + c * gt[1] + r * gt[2];
    double y = gt[3] + c * gt[4] + r * gt[5];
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

std::string range(double a, double b) {
  return plain_decimal(float(a)) + " .. " + plain_decimal(float(b));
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
  if (!f.warped && (aligned || transposed)) {
    f.cell_x = std::fabs(aligned ? gt[1] : gt[2]);
    f.cell_y = std::fabs(aligned ? gt[5] : gt[4]);
  } else {
    double sgt[6];
    double box[4];
    if (!suggested_warp_grid(handle.get(), f.warped ? f.frame_wkt : std::string(), sgt, box))
      return failure(name, "cannot be warped: " + QuietErrors::last());
    f.cell_x = sgt[1];
    f.cell_y = -sgt[5];
  }

  if (!outline_box(f, src, f.warped ? &frame : nullptr, f.extent))
    return failure(name, "its outline cannot be placed in the case frame " + f.name);
  const OGRSpatialReference geo = wgs84();
  f.has_lonlat = outline_box(f, src, &geo, f.lonlat);
  return Status::ok();
}

Status check_cover(const RasterFrame& f, const std::string& raster, const import::Window& need,
                   const std::string& what) {
  QuietErrors quiet;
  OGRSpatialReference src, frame;
  if (!import_wkt(f.source_wkt, src) || !import_wkt(f.frame_wkt, frame))
    return failure(raster, "its frame cannot be read back");
  Transform t = transform_between(frame, src);
  double inv[6];
  if (!t || !GDALInvGeoTransform(const_cast<double*>(f.geotransform.data()), inv))
    return failure(raster, "its cells cannot be found from the case frame");
  // Each side of need, every point along it mapped back onto the raster's cells. A north-up
  // (or south-up) raster names the edges of its own that a point lies past; any other, and a
  // point that cannot be mapped, names the side of need.
  const auto& gt = f.geotransform;
  const bool upright = gt[2] == 0.0 && gt[4] == 0.0;
  const double lo_col = 0.5, hi_col = f.width - 0.5, lo_row = 0.5, hi_row = f.height - 0.5;
  struct Side {
    const char* name;
    double x0, y0, x1, y1;
  };
  const Side sides[] = {{"west", need.xmin, need.ymin, need.xmin, need.ymax},
                        {"east", need.xmax, need.ymin, need.xmax, need.ymax},
                        {"south", need.xmin, need.ymin, need.xmax, need.ymin},
                        {"north", need.xmin, need.ymax, need.xmax, need.ymax}};
  std::vector<std::string> past;
  const auto mark = [&past](const char* name) {
    if (std::find(past.begin(), past.end(), name) == past.end()) past.push_back(name);
  };
  const int n = 256;
  for (const Side& s : sides) {
    for (int k = 0; k <= n; ++k) {
      const double u = double(k) / n;
      double x = s.x0 + u * (s.x1 - s.x0), y = s.y0 + u * (s.y1 - s.y0);
      if (!t->Transform(1, &x, &y)) {
        mark(s.name);
        continue;
      }
      const double c = inv[0] + x * inv[1] + y * inv[2];
      const double r = inv[3] + x * inv[4] + y * inv[5];
      if (c >= lo_col && c <= hi_col && r >= lo_row && r <= hi_row) continue;
      if (!upright) {
        mark(s.name);
        continue;
      }
      if (c < lo_col) mark(gt[1] > 0.0 ? "west" : "east");
      if (c > hi_col) mark(gt[1] > 0.0 ? "east" : "west");
      if (r < lo_row) mark(gt[5] < 0.0 ? "north" : "south");
      if (r > hi_row) mark(gt[5] < 0.0 ? "south" : "north");
    }
  }
  if (past.empty()) return Status::ok();
  std::string names;
  for (const char* side : {"west", "east", "south", "north"}) {
    if (std::find(past.begin(), past.end(), side) != past.end())
      names += (names.empty() ? "" : ", ") + std::string(side);
  }
  const std::string beyond =
      upright ? "and reaches past the raster's " + names + (past.size() > 1 ? " edges" : " edge")
              : "and its " + names + (past.size() > 1 ? " sides reach" : " side reaches") +
                    " past the raster's outermost cells";
  std::string where = "the raster covers " + extent_text(f.extent) + " in the frame";
  if (f.has_lonlat) {
    where += ", longitude " + range(f.lonlat.xmin, f.lonlat.xmax) + ", latitude " +
             range(f.lonlat.ymin, f.lonlat.ymax) + " (WGS 84)";
  }
  return failure(raster, "does not cover the case: " + what + " spans " + extent_text(need) +
                             " in the case frame (" + f.name + ") " + beyond + "; " + where);
}

}  // namespace surfgen::casegen
