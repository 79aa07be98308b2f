#include "import/raster_import.h"

#include <cpl_conv.h>
#include <cpl_error.h>
#include <cpl_string.h>
#include <gdal_alg.h>
#include <gdal_priv.h>
#include <gdal_utils.h>
#include <gdalwarper.h>
#include <ogr_spatialref.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <memory>

#include "import/coverage.h"

namespace surfgen::import {
namespace {

// GDAL's messages are collected here instead of going to stderr on their own.
class QuietErrors {
 public:
  QuietErrors() {
    CPLPushErrorHandler(CPLQuietErrorHandler);
    CPLErrorReset();
  }
  ~QuietErrors() { CPLPopErrorHandler(); }
  QuietErrors(const QuietErrors&) = delete;
  QuietErrors& operator=(const QuietErrors&) = delete;
  static std::string last() {
    const char* m = CPLGetLastErrorMsg();
    return m != nullptr && *m != '\0' ? std::string(m) : std::string("no reason given");
  }
};

struct DatasetCloser {
  void operator()(GDALDatasetH ds) const {
    if (ds != nullptr) GDALClose(ds);
  }
};
using Dataset = std::unique_ptr<void, DatasetCloser>;

template <class Options, void (*Free)(Options*)>
struct OptionsDeleter {
  void operator()(Options* o) const { Free(o); }
};

Status failure(const std::string& raster, const std::string& why) {
  return Status::fail(kExitIo, "surfgen-import: " + raster + ": " + why);
}

std::string number(double v) {
  char buf[40];
  std::snprintf(buf, sizeof buf, "%.17g", v);
  return buf;
}

std::string wkt_of(const OGRSpatialReference& srs) {
  char* text = nullptr;
  srs.exportToWkt(&text);
  std::string wkt = text != nullptr ? text : "";
  CPLFree(text);
  return wkt;
}

struct ProgressArg {
  const std::function<void(double)>* report;
};

int CPL_STDCALL on_progress(double done, const char*, void* arg) {
  const auto* p = static_cast<ProgressArg*>(arg);
  if (p->report != nullptr && *p->report) (*p->report)(done);
  return TRUE;
}

// The UTM zone of the raster's centre, as EPSG:326zz (north) or EPSG:327zz (south).
Status utm_of_centre(GDALDataset& ds, const OGRSpatialReference& src, const double gt[6],
                     const std::string& raster, OGRSpatialReference& utm) {
  double x = gt[0] + 0.5 * ds.GetRasterXSize() * gt[1] + 0.5 * ds.GetRasterYSize() * gt[2];
  double y = gt[3] + 0.5 * ds.GetRasterXSize() * gt[4] + 0.5 * ds.GetRasterYSize() * gt[5];
  OGRSpatialReference from(src);
  from.SetAxisMappingStrategy(OAMS_TRADITIONAL_GIS_ORDER);
  std::unique_ptr<OGRSpatialReference> geog(from.CloneGeogCS());
  if (!geog) return failure(raster, "cannot find the longitude and latitude of its centre");
  geog->SetAxisMappingStrategy(OAMS_TRADITIONAL_GIS_ORDER);
  std::unique_ptr<OGRCoordinateTransformation> ct(
      OGRCreateCoordinateTransformation(&from, geog.get()));
  if (!ct || !ct->Transform(1, &x, &y)) {
    return failure(raster,
                   "cannot find the longitude and latitude of its centre: " + QuietErrors::last());
  }
  int zone = static_cast<int>(std::floor((x + 180.0) / 6.0)) + 1;
  zone = std::clamp(zone, 1, 60);
  const int code = (y >= 0.0 ? 32600 : 32700) + zone;
  if (utm.importFromEPSG(code) != OGRERR_NONE) {
    return failure(raster,
                   "cannot set up EPSG:" + std::to_string(code) + ": " + QuietErrors::last());
  }
  return Status::ok();
}

// Reads the rows of a north-up band [x0, x0 + w) x [y0, y0 + h) into z, south row first,
// with nodata and non-finite values as kMissing.
Status read_block(GDALRasterBand& band, int x0, int y0, int w, int h, bool use_nodata,
                  const std::string& raster, const std::function<void(double)>& progress,
                  HeightGrid& grid) {
  std::vector<float> rows(std::size_t(w) * std::size_t(h));
  ProgressArg arg{&progress};
  GDALRasterIOExtraArg extra;
  INIT_RASTERIO_EXTRA_ARG(extra);
  extra.pfnProgress = on_progress;
  extra.pProgressData = &arg;
  if (band.RasterIO(GF_Read, x0, y0, w, h, rows.data(), w, h, GDT_Float32, 0, 0, &extra) !=
      CE_None) {
    return failure(raster, "cannot read: " + QuietErrors::last());
  }
  int has_nodata = 0;
  const double nodata = band.GetNoDataValue(&has_nodata);
  const bool nodata_is_nan = has_nodata != 0 && std::isnan(nodata);
  const float nodata_f = static_cast<float>(nodata);
  use_nodata = use_nodata && has_nodata != 0 && !nodata_is_nan;
  grid.z.resize(rows.size());
  grid.missing = 0;
  for (int j = 0; j < h; ++j) {
    const float* src = rows.data() + std::size_t(h - 1 - j) * std::size_t(w);
    float* dst = grid.z.data() + std::size_t(j) * std::size_t(w);
    for (int i = 0; i < w; ++i) {
      float v = src[i];
      if (!std::isfinite(v) || (use_nodata && v == nodata_f)) {
        v = kMissing;
        ++grid.missing;
      }
      dst[i] = v;
    }
  }
  return Status::ok();
}

bool north_up(const double gt[6]) {
  return gt[2] == 0.0 && gt[4] == 0.0 && gt[1] > 0.0 && gt[5] < 0.0;
}

}  // namespace

Status import_raster(const ImportOptions& o, const std::optional<Window>& footprint,
                     HeightGrid& grid, RasterReport& report,
                     const std::function<void(double)>& progress) {
  GDALAllRegister();
  QuietErrors quiet;
  const std::string& name = o.raster;

  Dataset handle(GDALOpenEx(name.c_str(), GDAL_OF_RASTER | GDAL_OF_READONLY | GDAL_OF_VERBOSE_ERROR,
                            nullptr, nullptr, nullptr));
  if (!handle) return failure(name, "cannot open as a raster: " + QuietErrors::last());
  auto* ds = GDALDataset::FromHandle(handle.get());
  if (ds->GetRasterCount() == 0) {
    std::string why = "holds no raster band";
    if (char** subs = ds->GetMetadata("SUBDATASETS"); subs != nullptr) {
      why = "holds several variables; name one of them as the raster:";
      for (char** s = subs; *s != nullptr; ++s) {
        const char* eq = std::strchr(*s, '=');
        if (eq != nullptr && std::strstr(*s, "_NAME=") != nullptr)
          why += std::string(" ") + (eq + 1);
      }
    }
    return failure(name, why);
  }
  if (o.band > ds->GetRasterCount()) {
    return failure(name, "has " + std::to_string(ds->GetRasterCount()) + " band(s); --band " +
                             std::to_string(o.band) + " does not exist");
  }
  double gt[6] = {0, 1, 0, 0, 0, 1};
  if (ds->GetGeoTransform(gt) != CE_None) {
    return failure(name, "has no georeferencing: the positions of its cells are unknown");
  }
  report.raster = name + " (" + std::string(ds->GetDriver()->GetDescription()) + ", " +
                  std::to_string(ds->GetRasterXSize()) + " x " +
                  std::to_string(ds->GetRasterYSize()) + " cells, band " + std::to_string(o.band) +
                  ")";

  // The case frame: the raster's own, or the one --t-srs names.
  const OGRSpatialReference* src = ds->GetSpatialRef();
  OGRSpatialReference target;
  bool reproject = false;
  if (o.t_srs.empty()) {
    if (src != nullptr && src->IsGeographic()) {
      return failure(name, std::string("is in geographic coordinates (degrees of longitude and "
                                       "latitude, ") +
                               (src->GetName() ? src->GetName() : "unnamed") +
                               "), but the surface is built in metres: pass --t-srs utm (the UTM "
                               "zone of its centre) or --t-srs with the case's projected frame, "
                               "such as EPSG:32633");
    }
  } else {
    if (src == nullptr) {
      return failure(name,
                     "names no coordinate frame, so it cannot be warped into --t-srs " + o.t_srs);
    }
    if (o.t_srs == "utm") {
      if (Status s = utm_of_centre(*ds, *src, gt, name, target); !s.is_ok()) return s;
    } else {
      CPLErrorReset();
      if (target.SetFromUserInput(o.t_srs.c_str()) != OGRERR_NONE) {
        // GDAL gives no reason for a word it does not know at all, so the forms it takes are named.
        const char* why = CPLGetLastErrorMsg();
        return failure(name, "--t-srs " + o.t_srs + " is not a frame GDAL knows" +
                                 (why != nullptr && *why != '\0' ? std::string(" (") + why + ")"
                                                                 : std::string()) +
                                 "; give EPSG:NNNN, a PROJ string (+proj=utm +zone=33 "
                                 "+datum=WGS84), WKT, or utm");
      }
    }
    target.SetAxisMappingStrategy(OAMS_TRADITIONAL_GIS_ORDER);
    if (!target.IsProjected()) {
      return failure(
          name, "--t-srs " + o.t_srs + " is not a projected frame; the surface is built in metres");
    }
    reproject = !target.IsSame(src);
  }
  const bool warp = reproject || o.res_x.has_value() || !north_up(gt);
  const OGRSpatialReference* frame = reproject ? &target : src;
  report.frame = frame != nullptr && frame->GetName() != nullptr
                     ? std::string(frame->GetName())
                     : std::string("the raster's own coordinates (it names no frame)");

  // The nodes the raster offers in the case frame.
  Axis ax, ay;
  double dx = 0.0, dy = 0.0;
  std::string warp_wkt;
  if (!warp) {
    dx = gt[1];
    dy = -gt[5];
    ax = Axis{gt[0] + 0.5 * gt[1], dx, ds->GetRasterXSize()};
    ay = Axis{gt[3] + (ds->GetRasterYSize() - 0.5) * gt[5], dy, ds->GetRasterYSize()};
  } else {
    CPLStringList topts;
    if (reproject) {
      warp_wkt = wkt_of(target);
      topts.SetNameValue("DST_SRS", warp_wkt.c_str());
    }
    void* transform = GDALCreateGenImgProjTransformer2(handle.get(), nullptr, topts.List());
    if (transform == nullptr) return failure(name, "cannot be warped: " + QuietErrors::last());
    double sgt[6];
    int px = 0, py = 0;
    double extent[4];
    CPLErr e = GDALSuggestedWarpOutput2(handle.get(), GDALGenImgProjTransform, transform, sgt, &px,
                                        &py, extent, 0);
    GDALDestroyGenImgProjTransformer(transform);
    if (e != CE_None) return failure(name, "cannot be warped: " + QuietErrors::last());
    dx = o.res_x.value_or(sgt[1]);
    dy = o.res_y.value_or(-sgt[5]);
    // Target cells have their edges on multiples of the spacing; those inside the raster count.
    const double kx0 = std::ceil(extent[0] / dx - 1e-9),
                 kx1 = std::floor(extent[2] / dx + 1e-9) - 1;
    const double ky0 = std::ceil(extent[1] / dy - 1e-9),
                 ky1 = std::floor(extent[3] / dy + 1e-9) - 1;
    ax = Axis{(kx0 + 0.5) * dx, dx, static_cast<std::int64_t>(std::max(0.0, kx1 - kx0 + 1))};
    ay = Axis{(ky0 + 0.5) * dy, dy, static_cast<std::int64_t>(std::max(0.0, ky1 - ky0 + 1))};
    report.frame += ", warped with " + o.resampling;
  }
  report.dx = dx;
  report.dy = dy;

  // The extent asked for, and the part of it the raster must cover.
  std::optional<Window> required = o.window ? o.window : footprint;
  Window wanted;
  if (o.window) {
    wanted = *o.window;
  } else if (footprint) {
    double mx = 2.0 * dx, my = 2.0 * dy;
    if (o.kind == GridKind::meso) {
      mx = 0.1 * (footprint->xmax - footprint->xmin);
      my = 0.1 * (footprint->ymax - footprint->ymin);
    }
    if (o.margin) mx = my = *o.margin;
    wanted = grown(*footprint, mx, my);
  } else {
    wanted = Window{ax.first, ay.first, ax.at(ax.count - 1), ay.at(ay.count - 1)};
  }
  // A window asks for the raster's cells within it; the footprint needs nodes all around it,
  // or surfgen finds surface nodes outside the terrain.
  if (required) {
    const Reach reach = o.window ? Reach::cell_edges : Reach::nodes;
    Shortfall s = shortfall(ax, ay, *required, reach);
    if (s.any()) {
      const std::string what = o.window ? "the window" : "the case's footprint";
      const std::string against =
          o.window ? "the raster's edges" : "the raster's outermost cell centres";
      if (!o.allow_partial) {
        return failure(name, against + " fall short of " + what + ": " + s.text() +
                                 " (pass --allow-partial to write what it covers)");
      }
      report.partial = what + " is not covered by " + against + ": " + s.text();
    }
  }
  const Span sx = cover(ax, wanted.xmin, wanted.xmax);
  const Span sy = cover(ay, wanted.ymin, wanted.ymax);
  if (sx.size() <= 0 || sy.size() <= 0) return failure(name, "does not reach the extent at all");
  if (sx.size() < 2 || sy.size() < 2) {
    return failure(name, "gives only " + std::to_string(sx.size()) + " x " +
                             std::to_string(sy.size()) +
                             " nodes over the extent; a terrain grid needs 2 x 2 at least");
  }
  if (sx.size() > INT32_MAX - 1 || sy.size() > INT32_MAX - 1)
    return failure(name, "the grid is too large");
  grid.x.resize(std::size_t(sx.size()));
  grid.y.resize(std::size_t(sy.size()));
  for (std::int64_t i = 0; i < sx.size(); ++i) grid.x[std::size_t(i)] = ax.at(sx.lo + i);
  for (std::int64_t j = 0; j < sy.size(); ++j) grid.y[std::size_t(j)] = ay.at(sy.lo + j);
  const int w = static_cast<int>(sx.size()), h = static_cast<int>(sy.size());

  if (!warp) {
    const int row0 = static_cast<int>(ay.count - 1 - sy.hi);  // north row of the block
    return read_block(*ds->GetRasterBand(o.band), static_cast<int>(sx.lo), row0, w, h, true, name,
                      progress, grid);
  }

  // The band alone, then the warp into the target cells (nothing filled: NaN).
  CPLStringList targs;
  targs.AddString("-of");
  targs.AddString("VRT");
  targs.AddString("-b");
  targs.AddString(std::to_string(o.band).c_str());
  std::unique_ptr<GDALTranslateOptions,
                  OptionsDeleter<GDALTranslateOptions, GDALTranslateOptionsFree>>
      topt(GDALTranslateOptionsNew(targs.List(), nullptr));
  Dataset one(GDALTranslate("", handle.get(), topt.get(), nullptr));
  if (!one)
    return failure(name,
                   "cannot select band " + std::to_string(o.band) + ": " + QuietErrors::last());

  CPLStringList wargs;
  for (const char* a : {"-of", "MEM", "-ot", "Float32", "-dstnodata", "nan", "-r"})
    wargs.AddString(a);
  wargs.AddString(o.resampling.c_str());
  if (reproject) {
    wargs.AddString("-t_srs");
    wargs.AddString(warp_wkt.c_str());
  }
  wargs.AddString("-te");
  wargs.AddString(number(grid.x.front() - 0.5 * dx).c_str());
  wargs.AddString(number(grid.y.front() - 0.5 * dy).c_str());
  wargs.AddString(number(grid.x.back() + 0.5 * dx).c_str());
  wargs.AddString(number(grid.y.back() + 0.5 * dy).c_str());
  wargs.AddString("-ts");
  wargs.AddString(std::to_string(w).c_str());
  wargs.AddString(std::to_string(h).c_str());
  std::unique_ptr<GDALWarpAppOptions, OptionsDeleter<GDALWarpAppOptions, GDALWarpAppOptionsFree>>
      wopt(GDALWarpAppOptionsNew(wargs.List(), nullptr));
  if (!wopt) return failure(name, "cannot set up the warp: " + QuietErrors::last());
  ProgressArg arg{&progress};
  GDALWarpAppOptionsSetProgress(wopt.get(), on_progress, &arg);
  GDALDatasetH source = one.get();
  Dataset warped(GDALWarp("", nullptr, 1, &source, wopt.get(), nullptr));
  if (!warped) return failure(name, "cannot be warped: " + QuietErrors::last());
  auto* out = GDALDataset::FromHandle(warped.get());
  return read_block(*out->GetRasterBand(1), 0, 0, w, h, false, name, {}, grid);
}

}  // namespace surfgen::import
