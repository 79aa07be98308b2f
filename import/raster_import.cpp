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
#include <cstdlib>
#include <cstring>
#include <memory>

#include "import/coverage.h"
#include "support/parallel.h"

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

// How a raster's cells map onto the nodes: which raster dimension runs along x, and whether
// an axis runs against the raster's index.
struct Layout {
  bool x_is_column = true;
  bool x_reversed = false;
  bool y_reversed = true;
  std::int64_t nx = 0, ny = 0;  // cells along x and along y
};

// Nodes along one raster dimension of pixel size p (either sign) from origin o.
Axis axis_of(double o, double p, std::int64_t n) {
  return p > 0.0 ? Axis{o + 0.5 * p, p, n} : Axis{o + (double(n) - 0.5) * p, -p, n};
}

std::int64_t raster_index(std::int64_t k, bool reversed, std::int64_t n) {
  return reversed ? n - 1 - k : k;
}

// The raster cells [c0, c0 + wc) x [r0, r0 + hc) that nodes sx x sy take.
struct CellWindow {
  int c0 = 0, r0 = 0, wc = 0, hc = 0;
};
CellWindow window_of(const Layout& l, Span sx, Span sy) {
  const std::int64_t rx0 =
      std::min(raster_index(sx.lo, l.x_reversed, l.nx), raster_index(sx.hi, l.x_reversed, l.nx));
  const std::int64_t ry0 =
      std::min(raster_index(sy.lo, l.y_reversed, l.ny), raster_index(sy.hi, l.y_reversed, l.ny));
  const int w = static_cast<int>(sx.size()), h = static_cast<int>(sy.size());
  CellWindow c;
  c.c0 = static_cast<int>(l.x_is_column ? rx0 : ry0);
  c.r0 = static_cast<int>(l.x_is_column ? ry0 : rx0);
  c.wc = l.x_is_column ? w : h;
  c.hc = l.x_is_column ? h : w;
  return c;
}

// Reads the cells of nodes sx x sy from band into grid, south row first, with nodata and
// non-finite values as kMissing. The band may start at cell (col0, row0) of the raster.
Status read_nodes(GDALRasterBand& band, const Layout& l, Span sx, Span sy, bool use_nodata,
                  const std::string& raster, const std::function<void(double)>& progress,
                  HeightGrid& grid, int col0 = 0, int row0 = 0) {
  const CellWindow win = window_of(l, sx, sy);
  const int w = static_cast<int>(sx.size()), h = static_cast<int>(sy.size());
  const int wc = win.wc, hc = win.hc;
  const int c0 = win.c0 - col0, r0 = win.r0 - row0;
  const std::int64_t rx0 = l.x_is_column ? win.c0 : win.r0, ry0 = l.x_is_column ? win.r0 : win.c0;
  std::vector<float> cells(std::size_t(wc) * std::size_t(hc));
  ProgressArg arg{&progress};
  GDALRasterIOExtraArg extra;
  INIT_RASTERIO_EXTRA_ARG(extra);
  extra.pfnProgress = on_progress;
  extra.pProgressData = &arg;
  if (band.RasterIO(GF_Read, c0, r0, wc, hc, cells.data(), wc, hc, GDT_Float32, 0, 0, &extra) !=
      CE_None) {
    return failure(raster, "cannot read: " + QuietErrors::last());
  }
  int has_nodata = 0;
  const double nodata = band.GetNoDataValue(&has_nodata);
  const bool nodata_is_nan = has_nodata != 0 && std::isnan(nodata);
  const float nodata_f = static_cast<float>(nodata);
  use_nodata = use_nodata && has_nodata != 0 && !nodata_is_nan;
  grid.z.resize(cells.size());
  grid.missing = 0;
  for (int j = 0; j < h; ++j) {
    const std::int64_t ry = raster_index(sy.lo + j, l.y_reversed, l.ny) - ry0;
    float* dst = grid.z.data() + std::size_t(j) * std::size_t(w);
    for (int i = 0; i < w; ++i) {
      const std::int64_t rx = raster_index(sx.lo + i, l.x_reversed, l.nx) - rx0;
      const std::int64_t c = l.x_is_column ? rx : ry, r = l.x_is_column ? ry : rx;
      float v = cells[std::size_t(r) * std::size_t(wc) + std::size_t(c)];
      if (!std::isfinite(v) || (use_nodata && v == nodata_f)) {
        v = kMissing;
        ++grid.missing;
      }
      dst[i] = v;
    }
  }
  return Status::ok();
}

// Cells of band that are nodata (or not finite).
std::int64_t count_nodata(GDALRasterBand& band, const std::string& raster, Status& status) {
  int has_nodata = 0;
  const double nodata = band.GetNoDataValue(&has_nodata);
  const float nodata_f = static_cast<float>(nodata);
  const int w = band.GetXSize(), h = band.GetYSize();
  std::vector<float> row(static_cast<std::size_t>(w));
  std::int64_t n = 0;
  for (int r = 0; r < h; ++r) {
    if (band.RasterIO(GF_Read, 0, r, w, 1, row.data(), w, 1, GDT_Float32, 0, 0, nullptr) !=
        CE_None) {
      status = failure(raster, "cannot read: " + QuietErrors::last());
      return 0;
    }
    for (float v : row) n += !std::isfinite(v) || (has_nodata != 0 && v == nodata_f);
  }
  return n;
}

// The band alone in memory (only the cells of window when it is given), its voids filled by
// GDALFillNodata within max_cells cells.
Status fill_voids(GDALDatasetH source, int band_number, double max_cells,
                  const std::optional<CellWindow>& window, const std::string& raster,
                  Dataset& filled, RasterReport& report) {
  CPLStringList args;
  for (const char* a : {"-of", "MEM", "-b"}) args.AddString(a);
  args.AddString(std::to_string(band_number).c_str());
  if (window) {
    args.AddString("-srcwin");
    for (int v : {window->c0, window->r0, window->wc, window->hc})
      args.AddString(std::to_string(v).c_str());
  }
  std::unique_ptr<GDALTranslateOptions,
                  OptionsDeleter<GDALTranslateOptions, GDALTranslateOptionsFree>>
      topt(GDALTranslateOptionsNew(args.List(), nullptr));
  filled.reset(GDALTranslate("", source, topt.get(), nullptr));
  if (!filled) return failure(raster, "cannot be copied for --fill-nodata: " + QuietErrors::last());
  GDALRasterBand* band = GDALDataset::FromHandle(filled.get())->GetRasterBand(1);
  Status st = Status::ok();
  const std::int64_t before = count_nodata(*band, raster, st);
  if (!st.is_ok()) return st;
  if (before > 0 && GDALFillNodata(band, nullptr, std::max(1.0, max_cells), 0, 0, nullptr, nullptr,
                                   nullptr) != CE_None) {
    return failure(raster, "cannot fill its voids: " + QuietErrors::last());
  }
  const std::int64_t after = before > 0 ? count_nodata(*band, raster, st) : 0;
  if (!st.is_ok()) return st;
  report.filled = before - after;
  report.unfilled = after;
  return Status::ok();
}

// The nodes the footprint takes (the outermost at or just past it on each side), or all.
std::pair<Span, Span> nodes_over(const HeightGrid& g, const std::optional<Footprint>& f) {
  Span sx{0, std::int64_t(g.x.size()) - 1}, sy{0, std::int64_t(g.y.size()) - 1};
  if (!f) return {sx, sy};
  const auto over = [](const std::vector<double>& p, float centre, float lo, float hi) {
    Span s{0, std::int64_t(p.size()) - 1};
    const auto held = [&](std::int64_t k) { return float(p[std::size_t(k)]) - centre; };
    while (s.lo < s.hi && held(s.lo + 1) <= lo) ++s.lo;
    while (s.hi > s.lo && held(s.hi - 1) >= hi) --s.hi;
    return s;
  };
  return {over(g.x, f->xcentre, f->xmin, f->xmax), over(g.y, f->ycentre, f->ymin, f->ymax)};
}

void summarise_missing(const HeightGrid& g, const std::optional<Footprint>& f,
                       RasterReport& report) {
  const auto [sx, sy] = nodes_over(g, f);
  report.nodes_over = sx.size() * sy.size();
  report.missing_over = 0;
  Window e{1e300, 1e300, -1e300, -1e300};
  for (std::int64_t j = sy.lo; j <= sy.hi; ++j) {
    for (std::int64_t i = sx.lo; i <= sx.hi; ++i) {
      if (g.z[std::size_t(j) * g.x.size() + std::size_t(i)] != kMissing) continue;
      ++report.missing_over;
      e.xmin = std::min(e.xmin, double(float(g.x[std::size_t(i)])));
      e.xmax = std::max(e.xmax, double(float(g.x[std::size_t(i)])));
      e.ymin = std::min(e.ymin, double(float(g.y[std::size_t(j)])));
      e.ymax = std::max(e.ymax, double(float(g.y[std::size_t(j)])));
    }
  }
  report.missing_extent = e;
}

std::string range(double a, double b) { return plain(a) + " .. " + plain(b); }

}  // namespace

Status import_raster(const ImportOptions& o, const std::optional<Footprint>& footprint,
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
  const OGRSpatialReference* frame = reproject ? &target : src;
  report.frame = frame != nullptr && frame->GetName() != nullptr
                     ? std::string(frame->GetName())
                     : std::string("the raster's own coordinates (it names no frame)");
  // --margin, --res and the case's keys are in the frame's unit; surfgen's cases are in metres.
  if (frame != nullptr && frame->IsProjected()) {
    const char* unit_name = nullptr;
    const double to_metre = frame->GetLinearUnits(&unit_name);
    const std::string unit = unit_name != nullptr && *unit_name != '\0' ? unit_name : "unnamed";
    if (std::fabs(to_metre - 1.0) > 1e-12) {
      if (!o.units_ok) {
        return failure(name, "its case frame (" + report.frame + ") is in " + unit + " (1 " + unit +
                                 " = " + number(to_metre) +
                                 " m), not metres: pass --t-srs with a frame in metres (such as "
                                 "--t-srs utm), or --units-ok to build the case in " +
                                 unit);
      }
      report.unit = unit;
    }
  }

  // Rows and columns along the frame's axes (either way, or exchanged) need no resampling.
  const bool aligned = gt[2] == 0.0 && gt[4] == 0.0 && gt[1] != 0.0 && gt[5] != 0.0;
  const bool transposed = gt[1] == 0.0 && gt[5] == 0.0 && gt[2] != 0.0 && gt[4] != 0.0;
  const bool warp = reproject || o.res_x.has_value() || !(aligned || transposed);

  // The nodes the raster offers in the case frame.
  Axis ax, ay;
  Layout layout;
  double dx = 0.0, dy = 0.0, source_cell = 0.0;
  std::string warp_wkt;
  if (!warp) {
    const std::int64_t cols = ds->GetRasterXSize(), rows = ds->GetRasterYSize();
    layout.x_is_column = aligned;
    const double px = aligned ? gt[1] : gt[2], py = aligned ? gt[5] : gt[4];
    layout.nx = aligned ? cols : rows;
    layout.ny = aligned ? rows : cols;
    layout.x_reversed = px < 0.0;
    layout.y_reversed = py < 0.0;
    ax = axis_of(gt[0], px, layout.nx);
    ay = axis_of(gt[3], py, layout.ny);
    dx = ax.step;
    dy = ay.step;
    source_cell = std::min(dx, dy);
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
    source_cell = std::min(sgt[1], -sgt[5]);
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

  // Where the raster lies, for a footprint or window it misses: in the case frame and, for a
  // raster in degrees, in longitude and latitude.
  const auto whereabouts = [&] {
    std::string t = "the raster covers x " + range(ax.at(0), ax.at(ax.count - 1)) + ", y " +
                    range(ay.at(0), ay.at(ay.count - 1)) +
                    " (its outermost nodes) in the case frame";
    if (src != nullptr && src->IsGeographic()) {
      const double w = static_cast<double>(ds->GetRasterXSize()),
                   h = static_cast<double>(ds->GetRasterYSize());
      double lon[4], lat[4];
      const double corner[4][2] = {{0, 0}, {w, 0}, {0, h}, {w, h}};
      for (int k = 0; k < 4; ++k) {
        lon[k] = gt[0] + corner[k][0] * gt[1] + corner[k][1] * gt[2];
        lat[k] = gt[3] + corner[k][0] * gt[4] + corner[k][1] * gt[5];
      }
      const auto [lo0, lo1] = std::minmax_element(lon, lon + 4);
      const auto [la0, la1] = std::minmax_element(lat, lat + 4);
      t += " and longitude " + range(*lo0, *lo1) + ", latitude " + range(*la0, *la1);
    }
    return t;
  };
  const auto misses = [](double lo, double hi, double a, double b) { return hi < a || lo > b; };

  // The extent asked for, and the part of it the raster must cover.
  Window wanted;
  if (o.window) {
    wanted = *o.window;
  } else if (footprint) {
    const Window box = footprint->box();
    double mx = 2.0 * dx, my = 2.0 * dy;
    if (o.kind == GridKind::meso) {
      mx = 0.1 * (box.xmax - box.xmin);
      my = 0.1 * (box.ymax - box.ymin);
    }
    if (o.margin) mx = my = *o.margin;
    wanted = grown(box, mx, my);
  } else {
    wanted = Window{ax.first, ay.first, ax.at(ax.count - 1), ay.at(ay.count - 1)};
  }
  if (ax.count > 0 && ay.count > 0 && (o.window || footprint)) {
    const Window need = o.window ? *o.window : footprint->box();
    if (misses(ax.at(0), ax.at(ax.count - 1), need.xmin, need.xmax) ||
        misses(ay.at(0), ay.at(ay.count - 1), need.ymin, need.ymax)) {
      return failure(name, std::string("lies wholly outside ") +
                               (o.window ? "the window" : "the case's footprint") + " (x " +
                               range(need.xmin, need.xmax) + ", y " + range(need.ymin, need.ymax) +
                               "): " + whereabouts());
    }
  }
  // A window asks for the raster's cells within it; the footprint needs nodes all around it,
  // as surfgen holds them, or surfgen finds surface nodes outside the terrain.
  if (o.window || footprint) {
    const Shortfall s =
        o.window ? shortfall(ax, ay, *o.window, Reach::cell_edges) : shortfall(ax, ay, *footprint);
    if (s.any()) {
      const std::string what = o.window ? "the window" : "the case's footprint";
      const std::string against =
          o.window ? "the raster's edges" : "the raster's outermost cell centres";
      if (!o.allow_partial) {
        return failure(name, against + " fall short of " + what + ": " + s.text(report.unit) +
                                 "; " + whereabouts() +
                                 " (pass --allow-partial to write what it covers)");
      }
      report.partial = what + " is not covered by " + against + ": " + s.text(report.unit);
    }
  }
  Span sx = cover(ax, wanted.xmin, wanted.xmax);
  Span sy = cover(ay, wanted.ymin, wanted.ymax);
  if (footprint && !o.window) {
    sx = widened(ax, sx, footprint->xcentre, footprint->xmin, footprint->xmax);
    sy = widened(ay, sy, footprint->ycentre, footprint->ymin, footprint->ymax);
  }
  if (sx.size() <= 0 || sy.size() <= 0) {
    return failure(name, "does not reach the extent at all: " + whereabouts());
  }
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

  // Voids filled first, so that the warp and the nodes see the filled raster.
  GDALDatasetH source = handle.get();
  int band = o.band;
  Dataset filled;
  int col0 = 0, row0 = 0;  // where the filled copy starts in the raster
  if (o.fill_nodata) {
    const double cells = o.fill_distance ? *o.fill_distance / source_cell : 4.0;
    // Without a warp, the cells read and those within reach of the fill are enough.
    std::optional<CellWindow> window;
    if (!warp) {
      const CellWindow w = window_of(layout, sx, sy);
      const int reach = static_cast<int>(std::min(std::ceil(cells) + 1.0, 1e6));
      const int cols = ds->GetRasterXSize(), rows = ds->GetRasterYSize();
      CellWindow grown;
      grown.c0 = std::max(0, w.c0 - reach);
      grown.r0 = std::max(0, w.r0 - reach);
      grown.wc = static_cast<int>(std::min<std::int64_t>(cols, std::int64_t(w.c0) + w.wc + reach)) -
                 grown.c0;
      grown.hc = static_cast<int>(std::min<std::int64_t>(rows, std::int64_t(w.r0) + w.hc + reach)) -
                 grown.r0;
      window = grown;
      col0 = grown.c0;
      row0 = grown.r0;
    }
    if (Status s = fill_voids(source, band, cells, window, name, filled, report); !s.is_ok())
      return s;
    source = filled.get();
    band = 1;
  }

  Status read = Status::ok();
  if (!warp) {
    read = read_nodes(*GDALDataset::FromHandle(source)->GetRasterBand(band), layout, sx, sy, true,
                      name, progress, grid, col0, row0);
  } else {
    // The band alone, then the warp into the target cells (nothing filled: NaN), with the exact
    // transformer: every node is sampled at its own position.
    CPLStringList targs;
    targs.AddString("-of");
    targs.AddString("VRT");
    targs.AddString("-b");
    targs.AddString(std::to_string(band).c_str());
    std::unique_ptr<GDALTranslateOptions,
                    OptionsDeleter<GDALTranslateOptions, GDALTranslateOptionsFree>>
        topt(GDALTranslateOptionsNew(targs.List(), nullptr));
    Dataset one(GDALTranslate("", source, topt.get(), nullptr));
    if (!one)
      return failure(name,
                     "cannot select band " + std::to_string(band) + ": " + QuietErrors::last());

    CPLStringList wargs;
    for (const char* a : {"-of", "MEM", "-ot", "Float32", "-dstnodata", "nan", "-et", "0", "-r"})
      wargs.AddString(a);
    wargs.AddString(o.resampling.c_str());
    // The exact transformer costs a projection per node: on every thread the run has (each
    // node is computed alone, so the count changes no byte).
    const int threads = thread_setting(std::getenv("SURFGEN_THREADS")).threads;
    wargs.AddString("-wo");
    wargs.AddString(("NUM_THREADS=" + std::to_string(threads)).c_str());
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
    GDALDatasetH one_handle = one.get();
    Dataset warped(GDALWarp("", nullptr, 1, &one_handle, wopt.get(), nullptr));
    if (!warped) return failure(name, "cannot be warped: " + QuietErrors::last());
    Layout north_up;
    north_up.nx = w;
    north_up.ny = h;
    read = read_nodes(*GDALDataset::FromHandle(warped.get())->GetRasterBand(1), north_up,
                      Span{0, w - 1}, Span{0, h - 1}, false, name, {}, grid);
  }
  if (!read.is_ok()) return read;

  summarise_missing(grid, o.window ? std::optional<Footprint>{} : footprint, report);
  if (report.missing_over == report.nodes_over && !o.allow_partial) {
    return failure(name,
                   std::string("holds no data over ") +
                       (o.window    ? "the window"
                        : footprint ? "the case's footprint"
                                    : "its extent") +
                       ": all " + std::to_string(report.nodes_over) +
                       " nodes there are nodata (pass --allow-partial to write them as -999.0)");
  }
  return Status::ok();
}

}  // namespace surfgen::import
