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
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>

#include "import/coverage.h"
#include "import/fill_reach.h"
#include "import/gdal_handles.h"
#include "import/point_bilinear.h"
#include "import/raster_path.h"
#include "import/warp_spacing.h"
#include "support/memory_room.h"
#include "support/missing_height.h"
#include "support/number_format.h"
#include "support/parallel.h"
#include "support/small_file.h"

namespace surfgen::import {
namespace {

// Lets a unique_ptr free a GDAL options object with its own free function. The function is a
// template argument, so the pointer carries no extra state.
template <class Options, void (*Free)(Options*)>
struct OptionsDeleter {
  void operator()(Options* o) const { Free(o); }
};

Status failure(const std::string& raster, const std::string& why) {
  return Status::fail(kExitIo, raster + ": " + why);
}

struct ProgressArg {
  const std::function<void(double)>* report;
};

// Bridges GDAL's C callback to the caller's function, which may be null or empty. It returns TRUE
// in either case, because GDAL takes FALSE as a request to cancel the operation. The ProgressArg
// passed as arg must outlive the GDAL call.
int CPL_STDCALL on_progress(double done, const char*, void* arg) {
  const auto* p = static_cast<ProgressArg*>(arg);
  if (p->report != nullptr && *p->report) (*p->report)(done);
  return TRUE;
}

// The frame a case records in its folder (written by surfgen-case), or none: false with an
// empty srs when the file is not there.
Status recorded_frame(const ImportOptions& o, OGRSpatialReference& srs, bool& found) {
  const std::filesystem::path path = std::filesystem::path(o.case_dir) / kFrameFile;
  std::error_code ec;
  found = std::filesystem::is_regular_file(path, ec);
  if (!found) return Status::ok();
  const std::string wkt = read_small_file(path.string());
  if (srs.importFromWkt(wkt.c_str()) != OGRERR_NONE) {
    return Status::fail(kExitIo, path.lexically_normal().string() +
                                     ": not a frame GDAL reads (WKT): " + QuietErrors::last());
  }
  srs.SetAxisMappingStrategy(OAMS_TRADITIONAL_GIS_ORDER);
  return Status::ok();
}

// The UTM zone of the case centre, as EPSG:326zz (north) or EPSG:327zz (south): the
// footprint's (or the window's) centre in the case's recorded frame, else in a projected
// raster's own; without either, the raster's centre.
Status utm_of_centre(const ImportOptions& o, const std::optional<Footprint>& footprint,
                     GDALDataset& ds, const OGRSpatialReference& src, const double gt[6],
                     OGRSpatialReference& utm) {
  const std::string& raster = o.raster;
  OGRSpatialReference recorded;
  bool found = false;
  if (Status s = recorded_frame(o, recorded, found); !s.is_ok()) return s;
  OGRSpatialReference from(found ? recorded : src);
  double x = gt[0] + 0.5 * ds.GetRasterXSize() * gt[1] + 0.5 * ds.GetRasterYSize() * gt[2];
  double y = gt[3] + 0.5 * ds.GetRasterXSize() * gt[4] + 0.5 * ds.GetRasterYSize() * gt[5];
  if ((found || src.IsProjected()) && (o.window || footprint)) {
    const Window w = o.window ? *o.window : footprint->box();
    x = 0.5 * (w.xmin + w.xmax);
    y = 0.5 * (w.ymin + w.ymax);
  } else {
    from = src;
  }
  from.SetAxisMappingStrategy(OAMS_TRADITIONAL_GIS_ORDER);
  std::unique_ptr<OGRSpatialReference> geog(from.CloneGeogCS());
  if (!geog) return failure(raster, "cannot find the longitude and latitude of the case centre");
  geog->SetAxisMappingStrategy(OAMS_TRADITIONAL_GIS_ORDER);
  std::unique_ptr<OGRCoordinateTransformation> ct(
      OGRCreateCoordinateTransformation(&from, geog.get()));
  if (!ct || !ct->Transform(1, &x, &y)) {
    return failure(raster, "cannot find the longitude and latitude of the case centre: " +
                               QuietErrors::last());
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
  // The defaults describe a north-up raster: columns run along x, and row 0 is the northern one,
  // so y runs against the row index. warp_nodes relies on them and sets just the two counts.
  bool x_is_column = true;
  bool x_reversed = false;
  bool y_reversed = true;
  std::int64_t nx = 0, ny = 0;  // cells along x and along y
};

// Nodes along one raster dimension of pixel size p (either sign) from origin o.
Axis axis_of(double o, double p, std::int64_t n) {
  // The node of a cell is its centre, and the axis ascends even when the raster descends. With o =
  // 2000, p = -10 and n = 4 the first node is 2000 - 35 = 1965, the step 10, and the last node
  // 1995, which is the centre of raster index 0.
  return p > 0.0 ? Axis{o + 0.5 * p, p, n} : Axis{o + (double(n) - 0.5) * p, -p, n};
}

// The mapping is its own inverse: with n = 4 and reversed, 0 becomes 3 and 3 becomes 0. The index
// k must lie in [0, n).
std::int64_t raster_index(std::int64_t k, bool reversed, std::int64_t n) {
  return reversed ? n - 1 - k : k;
}

// The raster cells [c0, c0 + wc) x [r0, r0 + hc) that nodes sx x sy take.
struct CellWindow {
  int c0 = 0, r0 = 0, wc = 0, hc = 0;
};
// Spans include both ends. On a reversed axis the low node has the high raster index, so the
// smaller of the two ends is the start: with ny = 4, nodes 0 .. 1 are rows 3 and 2, and the window
// starts at row 2.
CellWindow window_of(const Layout& l, Span sx, Span sy) {
  const std::int64_t rx0 =
      std::min(raster_index(sx.lo, l.x_reversed, l.nx), raster_index(sx.hi, l.x_reversed, l.nx));
  const std::int64_t ry0 =
      std::min(raster_index(sy.lo, l.y_reversed, l.ny), raster_index(sy.hi, l.y_reversed, l.ny));
  const int w = static_cast<int>(sx.size()), h = static_cast<int>(sy.size());
  CellWindow c;
  // From here on the terms are columns and rows. In a transposed raster x runs along the rows, so
  // offsets and sizes change places.
  c.c0 = static_cast<int>(l.x_is_column ? rx0 : ry0);
  c.r0 = static_cast<int>(l.x_is_column ? ry0 : rx0);
  c.wc = l.x_is_column ? w : h;
  c.hc = l.x_is_column ? h : w;
  return c;
}

// Reads the cells of nodes sx x sy from band into grid, south row first, with nodata and
// non-finite values as kMissingHeight. The band may start at cell (col0, row0) of the raster.
Status read_nodes(GDALRasterBand& band, const Layout& l, Span sx, Span sy, bool use_nodata,
                  const std::string& raster, const std::function<void(double)>& progress,
                  HeightGrid& grid, int col0 = 0, int row0 = 0) {
  const CellWindow win = window_of(l, sx, sy);
  const int w = static_cast<int>(sx.size()), h = static_cast<int>(sy.size());
  const int wc = win.wc, hc = win.hc;
  // The window is in cells of the whole raster, while the band may be a cropped copy. Only the
  // offsets given to RasterIO are shifted; rx0 and ry0 below stay in whole-raster cells, because
  // raster_index yields those too.
  const int c0 = win.c0 - col0, r0 = win.r0 - row0;
  const std::int64_t rx0 = l.x_is_column ? win.c0 : win.r0, ry0 = l.x_is_column ? win.r0 : win.c0;
  // The whole window is read in one call and reordered afterwards, so for a while the cells and
  // the grid are both in memory. The sizes are widened before the product, which could overflow an
  // int.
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
  // The cells are read as float, so the nodata value is compared as float as well. A value such as
  // 0.1 differs between double and float, and comparing in double would leave its voids standing
  // as heights.
  const float nodata_f = static_cast<float>(nodata);
  // A NaN nodata value needs no comparison, which would never be true; the isfinite test below
  // already catches those cells.
  use_nodata = use_nodata && has_nodata != 0 && !nodata_is_nan;
  grid.z.resize(cells.size());
  grid.missing = 0;
  for (int j = 0; j < h; ++j) {
    // Node row j counts from the south. For a north-up raster of 4 rows read whole, j = 0 gives
    // raster row 3, so the last row read becomes the first row of the grid.
    const std::int64_t ry = raster_index(sy.lo + j, l.y_reversed, l.ny) - ry0;
    float* dst = grid.z.data() + std::size_t(j) * std::size_t(w);
    for (int i = 0; i < w; ++i) {
      const std::int64_t rx = raster_index(sx.lo + i, l.x_reversed, l.nx) - rx0;
      // Back to column and row for the lookup: the buffer is laid out as the raster is, wc cells
      // to a row, even when x runs along the rows.
      const std::int64_t c = l.x_is_column ? rx : ry, r = l.x_is_column ? ry : rx;
      float v = cells[std::size_t(r) * std::size_t(wc) + std::size_t(c)];
      if (!std::isfinite(v) || (use_nodata && v == nodata_f)) {
        v = kMissingHeight;
        ++grid.missing;
      }
      dst[i] = v;
    }
  }
  return Status::ok();
}

// Marks the cells of band that hold data: state 1 where a cell holds data and the state was
// 0, 2 where it holds data and the state was 0 before a fill (from = 0, to = 2). Counts the
// cells still nodata (or not finite) into count.
Status mark_data(GDALRasterBand& band, const std::string& raster, std::vector<std::uint8_t>& state,
                 std::uint8_t to, std::int64_t& count) {
  int has_nodata = 0;
  const double nodata = band.GetNoDataValue(&has_nodata);
  const float nodata_f = static_cast<float>(nodata);
  const int w = band.GetXSize(), h = band.GetYSize();
  std::vector<float> row(static_cast<std::size_t>(w));
  state.resize(std::size_t(w) * std::size_t(h));
  std::int64_t n = 0;
  for (int r = 0; r < h; ++r) {
    if (band.RasterIO(GF_Read, 0, r, w, 1, row.data(), w, 1, GDT_Float32, 0, 0, nullptr) !=
        CE_None) {
      return failure(raster, "cannot read: " + QuietErrors::last());
    }
    std::uint8_t* cells = state.data() + std::size_t(r) * std::size_t(w);
    for (int c = 0; c < w; ++c) {
      const float v = row[std::size_t(c)];
      if (!std::isfinite(v) || (has_nodata != 0 && v == nodata_f)) {
        ++n;
      } else if (cells[c] == 0) {
        cells[c] = to;
      }
    }
  }
  count = n;
  return Status::ok();
}

// The band alone in memory (only the cells of window when it is given), its voids filled by
// GDALFillNodata within max_cells cells; with how many it filled, how far from the data (cells
// along x across in the frame), and how many stay nodata.
Status fill_voids(GDALDatasetH source, int band_number, double max_cells,
                  const std::optional<CellWindow>& window, double along, double across,
                  const std::string& raster, Dataset& filled, RasterReport& report) {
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
  std::vector<std::uint8_t> state;
  std::int64_t before = 0, after = 0;
  if (Status s = mark_data(*band, raster, state, 1, before); !s.is_ok()) return s;
  if (before > 0 && GDALFillNodata(band, nullptr, std::max(1.0, max_cells), 0, 0, nullptr, nullptr,
                                   nullptr) != CE_None) {
    return failure(raster, "cannot fill its voids: " + QuietErrors::last());
  }
  if (before > 0) {
    if (Status s = mark_data(*band, raster, state, 2, after); !s.is_ok()) return s;
  }
  report.filled = before - after;
  report.unfilled = after;
  report.fill_reach = farthest_fill(state, band->GetXSize(), band->GetYSize(), along, across);
  return Status::ok();
}

// The nodes the footprint takes (the outermost at or just past it on each side), or all.
std::pair<Span, Span> nodes_over(const HeightGrid& g, const std::optional<Footprint>& f) {
  Span sx{0, std::int64_t(g.x.size()) - 1}, sy{0, std::int64_t(g.y.size()) - 1};
  if (!f) return {sx, sy};
  const auto over = [](const std::vector<double>& p, float centre, float lo, float hi) {
    Span s{0, std::int64_t(p.size()) - 1};
    // Positions are rounded to float before the centre is subtracted, since a node close to the
    // limit can fall on its other side once rounded. For nodes 0, 10, 20, 30, 40 with centre 0, lo
    // = 12 and hi = 25, the low end moves up to 10 and the high end down to 30. The ends never
    // cross, so one node at least remains.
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
  // Starts inside out, so that the first missing node sets all four sides. With no missing node it
  // stays that way and goes into the report as it is: missing_over has to be looked at before
  // missing_extent.
  Window e{1e300, 1e300, -1e300, -1e300};
  for (std::int64_t j = sy.lo; j <= sy.hi; ++j) {
    for (std::int64_t i = sx.lo; i <= sx.hi; ++i) {
      // An exact comparison works because read_nodes stores this very value for each void.
      if (g.z[std::size_t(j) * g.x.size() + std::size_t(i)] != kMissingHeight) continue;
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

// The raster opened, with its band and its georeferencing.
struct Source {
  Dataset handle;
  GDALDataset* ds = nullptr;
  double gt[6] = {0, 1, 0, 0, 0, 1};
};

Status open_raster(const ImportOptions& o, Source& source, RasterReport& report) {
  const std::string& name = o.raster;
  if (Status s = check_raster_name(name); !s.is_ok()) return s;
  source.handle.reset(GDALOpenEx(name.c_str(),
                                 GDAL_OF_RASTER | GDAL_OF_READONLY | GDAL_OF_VERBOSE_ERROR, nullptr,
                                 nullptr, nullptr));
  if (!source.handle) return failure(name, "cannot open as a raster: " + QuietErrors::last());
  GDALDataset* ds = source.ds = GDALDataset::FromHandle(source.handle.get());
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
  if (ds->GetGeoTransform(source.gt) != CE_None) {
    return failure(name, "has no georeferencing: the positions of its cells are unknown");
  }
  report.raster = name + " (" + std::string(ds->GetDriver()->GetDescription()) + ", " +
                  std::to_string(ds->GetRasterXSize()) + " x " +
                  std::to_string(ds->GetRasterYSize()) + " cells, band " + std::to_string(o.band) +
                  ")";
  return Status::ok();
}

// The case frame: the raster's own, or the one --t-srs names.
struct CaseFrame {
  const OGRSpatialReference* raster = nullptr;  // the raster's own frame; none when null
  OGRSpatialReference target;                   // --t-srs
  bool reproject = false;                       // the raster is warped into target
};

Status find_frame(const ImportOptions& o, const std::optional<Footprint>& footprint,
                  const Source& source, CaseFrame& frame, RasterReport& report) {
  const std::string& name = o.raster;
  const OGRSpatialReference* src = frame.raster = source.ds->GetSpatialRef();
  OGRSpatialReference& target = frame.target;
  // Without --t-srs, the frame the case recorded.
  bool recorded = false;
  if (o.t_srs.empty()) {
    if (Status s = recorded_frame(o, target, recorded); !s.is_ok()) return s;
  }
  const std::string named =
      recorded ? std::string(kFrameFile) + " of the case" : "--t-srs " + o.t_srs;
  if (o.t_srs.empty() && !recorded) {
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
      return failure(name, "names no coordinate frame, so it cannot be warped into " + named);
    }
    if (!recorded && o.t_srs == "utm") {
      if (Status s = utm_of_centre(o, footprint, *source.ds, *src, source.gt, target); !s.is_ok()) {
        return s;
      }
    } else if (!recorded) {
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
      return failure(name, named + " is not a projected frame; the surface is built in metres");
    }
    frame.reproject = !target.IsSame(src);
  }
  const OGRSpatialReference* in = frame.reproject ? &target : src;
  report.frame = in != nullptr && in->GetName() != nullptr
                     ? std::string(in->GetName())
                     : std::string("the raster's own coordinates (it names no frame)");
  // --margin, --res and the case's keys are in the frame's unit; surfgen's cases are in metres.
  if (in != nullptr && in->IsProjected()) {
    const char* unit_name = nullptr;
    const double to_metre = in->GetLinearUnits(&unit_name);
    const std::string unit = unit_name != nullptr && *unit_name != '\0' ? unit_name : "unnamed";
    if (std::fabs(to_metre - 1.0) > 1e-12) {
      if (!o.units_ok) {
        return failure(name, "its case frame (" + report.frame + ") is in " + unit + " (1 " + unit +
                                 " = " + plain_decimal(to_metre) +
                                 " m), not metres: pass --t-srs with a frame in metres (such as "
                                 "--t-srs utm), or --units-ok to build the case in " +
                                 unit);
      }
      report.unit = unit;
    }
  }
  return Status::ok();
}

// The nodes the raster offers in the case frame: its own cell centres, flipped or transposed
// (layout), or the target cells of a warp.
struct Offer {
  bool warp = false;
  Layout layout;  // without a warp
  Axis ax, ay;
  double source_cell = 0.0;  // the raster's smaller cell side in the case frame
  // The distances in the case frame between the centres of neighbouring cells of a row and of
  // a column (at the case centre, for a warp).
  double along = 0.0, across = 0.0;
  std::string warp_wkt;  // the frame warped into, when reprojected
};

// The raster against the case frame, for measuring its cells there.
RasterInFrame in_frame(const Source& source, const CaseFrame& frame) {
  RasterInFrame r;
  std::copy(source.gt, source.gt + 6, r.geotransform.begin());
  if (frame.reproject) {
    r.raster_wkt = wkt_of(*frame.raster);
    r.frame_wkt = wkt_of(frame.target);
  }
  return r;
}

// The extent asked for: --window, else the footprint grown by the margin (two node spacings;
// meso: a tenth of the footprint; or --margin), else the whole of extent.
Window wanted_extent(const ImportOptions& o, const std::optional<Footprint>& footprint,
                     const Window& whole, double dx, double dy) {
  if (o.window) return *o.window;
  if (!footprint) return whole;
  const Window box = footprint->box();
  double mx = 2.0 * dx, my = 2.0 * dy;
  if (o.kind == GridKind::meso) {
    mx = 0.1 * (box.xmax - box.xmin);
    my = 0.1 * (box.ymax - box.ymin);
  }
  if (o.margin) mx = my = *o.margin;
  return grown(box, mx, my);
}

// The raster's cell sides at the case centre (the footprint's or the window's), else at the
// raster's centre; false when GDAL can say neither.
bool sides_at_centre(const ImportOptions& o, const std::optional<Footprint>& footprint,
                     const Source& source, const CaseFrame& frame, double& along, double& across) {
  const RasterInFrame r = in_frame(source, frame);
  if (o.window || footprint) {
    const Window w = o.window ? *o.window : footprint->box();
    if (cell_sides_at(r, 0.5 * (w.xmin + w.xmax), 0.5 * (w.ymin + w.ymax), along, across))
      return true;
  }
  return cell_sides_at_pixel(r, 0.5 * source.ds->GetRasterXSize(),
                             0.5 * source.ds->GetRasterYSize(), along, across);
}

Status offered_nodes(const ImportOptions& o, const std::optional<Footprint>& footprint,
                     const Source& source, const CaseFrame& frame, Offer& offer,
                     RasterReport& report) {
  const double* gt = source.gt;
  // Rows and columns along the frame's axes (either way, or exchanged) need no resampling.
  const bool aligned = gt[2] == 0.0 && gt[4] == 0.0 && gt[1] != 0.0 && gt[5] != 0.0;
  const bool transposed = gt[1] == 0.0 && gt[5] == 0.0 && gt[2] != 0.0 && gt[4] != 0.0;
  offer.warp = frame.reproject || o.res_x.has_value() || !(aligned || transposed);
  double dx = 0.0, dy = 0.0;
  if (!offer.warp) {
    Layout& layout = offer.layout;
    const std::int64_t cols = source.ds->GetRasterXSize(), rows = source.ds->GetRasterYSize();
    layout.x_is_column = aligned;
    const double px = aligned ? gt[1] : gt[2], py = aligned ? gt[5] : gt[4];
    layout.nx = aligned ? cols : rows;
    layout.ny = aligned ? rows : cols;
    layout.x_reversed = px < 0.0;
    layout.y_reversed = py < 0.0;
    offer.ax = axis_of(gt[0], px, layout.nx);
    offer.ay = axis_of(gt[3], py, layout.ny);
    dx = offer.ax.step;
    dy = offer.ay.step;
    offer.source_cell = std::min(dx, dy);
    offer.along = std::hypot(gt[1], gt[4]);
    offer.across = std::hypot(gt[2], gt[5]);
  } else {
    if (frame.reproject) offer.warp_wkt = wkt_of(frame.target);
    double sgt[6];
    double extent[4];
    if (!suggested_warp_grid(source.handle.get(), offer.warp_wkt, sgt, extent))
      return failure(o.raster, "cannot be warped: " + QuietErrors::last());
    const Window whole{extent[0], extent[1], extent[2], extent[3]};
    if (!sides_at_centre(o, footprint, source, frame, offer.along, offer.across)) {
      offer.along = sgt[1];
      offer.across = -sgt[5];
    }
    offer.source_cell = std::min(offer.along, offer.across);
    if (o.res_x) {
      dx = *o.res_x;
      dy = o.res_y.value_or(dx);
    } else if (o.kind == GridKind::fine) {
      dx = dy = within_node_budget(
          fraction_spacing(offer.source_cell),
          std::max(offer.source_cell, std::min(sgt[1], -sgt[5])),
          [&](double d) { return wanted_extent(o, footprint, whole, d, d); }, report.note);
      if (!report.note.empty()) report.note += " (--res sets the spacing)";
    } else {
      dx = sgt[1];
      dy = -sgt[5];
    }
    // Target cells have their edges on multiples of the spacing; those inside the raster count.
    const double kx0 = std::ceil(extent[0] / dx - 1e-9),
                 kx1 = std::floor(extent[2] / dx + 1e-9) - 1;
    const double ky0 = std::ceil(extent[1] / dy - 1e-9),
                 ky1 = std::floor(extent[3] / dy + 1e-9) - 1;
    offer.ax = Axis{(kx0 + 0.5) * dx, dx, static_cast<std::int64_t>(std::max(0.0, kx1 - kx0 + 1))};
    offer.ay = Axis{(ky0 + 0.5) * dy, dy, static_cast<std::int64_t>(std::max(0.0, ky1 - ky0 + 1))};
    report.frame += ", warped with " + o.resampling;
    report.warped = true;
  }
  report.dx = dx;
  report.dy = dy;
  return Status::ok();
}

// Where the raster lies, for a footprint or window it misses: in the case frame and, for a
// raster in degrees, in longitude and latitude.
std::string whereabouts(const Source& source, const CaseFrame& frame, const Offer& offer) {
  const Axis& ax = offer.ax;
  const Axis& ay = offer.ay;
  std::string t = "the raster covers x " + range(ax.at(0), ax.at(ax.count - 1)) + ", y " +
                  range(ay.at(0), ay.at(ay.count - 1)) + " (its outermost nodes) in the case frame";
  if (frame.raster != nullptr && frame.raster->IsGeographic()) {
    const double* gt = source.gt;
    const double w = static_cast<double>(source.ds->GetRasterXSize()),
                 h = static_cast<double>(source.ds->GetRasterYSize());
    double lon[4], lat[4];
    // Corners in pixel coordinates, sent through the geotransform. Taking the extremes of all four
    // gives the right range for a flipped or rotated raster as well.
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
}

// The nodes sx x sy to write: those over the wanted extent, after the checks that the raster
// reaches the window or the footprint (as surfgen holds the nodes, or surfgen would find surface
// nodes outside the terrain).
Status window_nodes(const ImportOptions& o, const std::optional<Footprint>& footprint,
                    const Source& source, const CaseFrame& frame, const Offer& offer,
                    RasterReport& report, Span& sx, Span& sy) {
  const std::string& name = o.raster;
  const Axis& ax = offer.ax;
  const Axis& ay = offer.ay;
  const Window wanted = wanted_extent(
      o, footprint, Window{ax.first, ay.first, ax.at(ax.count - 1), ay.at(ay.count - 1)}, report.dx,
      report.dy);
  const auto misses = [](double lo, double hi, double a, double b) { return hi < a || lo > b; };
  if (ax.count > 0 && ay.count > 0 && (o.window || footprint)) {
    const Window need = o.window ? *o.window : footprint->box();
    if (misses(ax.at(0), ax.at(ax.count - 1), need.xmin, need.xmax) ||
        misses(ay.at(0), ay.at(ay.count - 1), need.ymin, need.ymax)) {
      return failure(name, std::string("lies wholly outside ") +
                               (o.window ? "the window" : "the case's footprint") + " (x " +
                               range(need.xmin, need.xmax) + ", y " + range(need.ymin, need.ymax) +
                               "): " + whereabouts(source, frame, offer));
    }
  }
  // A window asks for the raster's cells within it; the footprint needs nodes all around it.
  if (o.window || footprint) {
    const Shortfall s =
        o.window ? shortfall(ax, ay, *o.window, Reach::cell_edges) : shortfall(ax, ay, *footprint);
    if (s.any()) {
      const std::string what = o.window ? "the window" : "the case's footprint";
      const std::string against =
          o.window ? "the raster's edges" : "the raster's outermost cell centres";
      if (!o.allow_partial) {
        return failure(name, against + " fall short of " + what + ": " + s.text(report.unit) +
                                 "; " + whereabouts(source, frame, offer) +
                                 " (pass --allow-partial to write what it covers)");
      }
      report.partial = what + " is not covered by " + against + ": " + s.text(report.unit);
    }
  }
  sx = cover(ax, wanted.xmin, wanted.xmax);
  sy = cover(ay, wanted.ymin, wanted.ymax);
  if (footprint && !o.window) {
    sx = widened(ax, sx, footprint->xcentre, footprint->xmin, footprint->xmax);
    sy = widened(ay, sy, footprint->ycentre, footprint->ymin, footprint->ymax);
  }
  if (sx.size() <= 0 || sy.size() <= 0) {
    return failure(name, "does not reach the extent at all: " + whereabouts(source, frame, offer));
  }
  if (sx.size() < 2 || sy.size() < 2) {
    return failure(name, "gives only " + std::to_string(sx.size()) + " x " +
                             std::to_string(sy.size()) +
                             " nodes over the extent; a terrain grid needs 2 x 2 at least");
  }
  if (sx.size() > INT32_MAX - 1 || sy.size() > INT32_MAX - 1) {
    return failure(name, "the grid is too large");
  }
  return Status::ok();
}

// Text grids whose rows GDAL finds by reading every row before them: a row it cannot reach
// (a truncated file) makes every later row a search from the start again, so a window or a
// warp over them costs time without bound. They are read once, whole and in order.
bool rows_found_by_scanning(const Source& source) {
  const std::string driver = source.ds->GetDriver()->GetDescription();
  return driver == "AAIGrid" || driver == "GRASSASCIIGrid" || driver == "ISG" || driver == "XYZ";
}

// The bytes an import of nodes sx x sy holds at once: the nodes' cells as read (the warp's
// target band too), their heights, the filled copy with GDALFillNodata's work rows, GDAL's
// warp buffers and the blocks of text being written (two per thread of a row or 1 MiB).
std::uint64_t import_bytes(const ImportOptions& o, const Source& source, const Offer& offer,
                           Span sx, Span sy, int threads) {
  const auto mul = [](std::uint64_t a, std::uint64_t b) {
    return b != 0 && a > kNoLimit / b ? kNoLimit : a * b;
  };
  const auto add = [](std::uint64_t a, std::uint64_t b) {
    return a > kNoLimit - b ? kNoLimit : a + b;
  };
  const std::uint64_t w = std::uint64_t(sx.size()), h = std::uint64_t(sy.size());
  const std::uint64_t nodes = mul(w, h);
  std::uint64_t bytes = add(mul(nodes, offer.warp ? 12 : 8), mul(add(w, h), sizeof(double)));
  if (offer.warp) bytes = add(bytes, std::uint64_t{128} << 20);
  if (offer.warp && o.resampling == "bilinear") {
    // The raster's cells under the nodes, each a double and a nodata flag: about the nodes'
    // area in cells, with a cell all around.
    const double ratio = offer.ax.step * offer.ay.step / (offer.source_cell * offer.source_cell);
    const double under = (std::sqrt(double(w) * double(h) * ratio) + 4.0) *
                         (std::sqrt(double(w) * double(h) * ratio) + 4.0);
    const std::uint64_t all =
        mul(std::uint64_t(source.ds->GetRasterXSize()), std::uint64_t(source.ds->GetRasterYSize()));
    bytes = add(
        bytes,
        mul(std::min<std::uint64_t>(all, under >= 1.8e19 ? kNoLimit : std::uint64_t(under)), 9));
  }
  if (rows_found_by_scanning(source)) {
    bytes = add(bytes, mul(mul(std::uint64_t(source.ds->GetRasterXSize()),
                               std::uint64_t(source.ds->GetRasterYSize())),
                           8));
  }
  if (o.fill_nodata) {
    const std::uint64_t cols = std::uint64_t(source.ds->GetRasterXSize()),
                        rows = std::uint64_t(source.ds->GetRasterYSize());
    std::uint64_t cells = mul(cols, rows);
    if (!offer.warp) {
      const double reach = std::ceil(o.fill_distance ? *o.fill_distance / offer.source_cell : 4.0);
      const double grown = (double(w) + 2 * reach + 2) * (double(h) + 2 * reach + 2);
      cells = std::min<std::uint64_t>(cells, grown >= 1.8e19 ? kNoLimit : std::uint64_t(grown));
    }
    const int type =
        GDALGetDataTypeSizeBytes(source.ds->GetRasterBand(o.band)->GetRasterDataType());
    // The copy, and the distances and states of how far the fill reached.
    bytes = add(bytes, mul(cells, std::uint64_t(std::max(type, 1)) + 17));
  }
  const std::uint64_t block = std::max<std::uint64_t>(std::uint64_t{1} << 20, mul(w, 48));
  return add(bytes, mul(block, 2 * std::uint64_t(threads)));
}

// The raster that the nodes are read from: the band of the source, or with --fill-nodata a
// copy in memory with its voids filled (without a warp only the cells read and those within
// reach of the fill), whose cell (0, 0) is the source's (col0, row0).
struct Heights {
  GDALDatasetH dataset = nullptr;
  int band = 1;
  Dataset whole;
  Dataset filled;
  int col0 = 0, row0 = 0;
};

// The band read once, top row first, into memory; the first row that cannot be read ends it.
Status read_whole_band(const ImportOptions& o, const Source& source, Heights& heights) {
  CPLStringList args;
  for (const char* a : {"-of", "MEM", "-b"}) args.AddString(a);
  args.AddString(std::to_string(o.band).c_str());
  std::unique_ptr<GDALTranslateOptions,
                  OptionsDeleter<GDALTranslateOptions, GDALTranslateOptionsFree>>
      topt(GDALTranslateOptionsNew(args.List(), nullptr));
  heights.whole.reset(GDALTranslate("", source.handle.get(), topt.get(), nullptr));
  if (!heights.whole) return failure(o.raster, "cannot read: " + QuietErrors::last());
  heights.dataset = heights.whole.get();
  heights.band = 1;
  return Status::ok();
}

Status height_source(const ImportOptions& o, const Source& source, const Offer& offer, Span sx,
                     Span sy, Heights& heights, RasterReport& report) {
  heights.dataset = source.handle.get();
  heights.band = o.band;
  if (rows_found_by_scanning(source)) {
    if (Status s = read_whole_band(o, source, heights); !s.is_ok()) return s;
  }
  if (!o.fill_nodata) return Status::ok();
  const double cells = o.fill_distance ? *o.fill_distance / offer.source_cell : 4.0;
  std::optional<CellWindow> window;
  if (!offer.warp) {
    const CellWindow w = window_of(offer.layout, sx, sy);
    const int reach = static_cast<int>(std::min(std::ceil(cells) + 1.0, 1e6));
    const int cols = source.ds->GetRasterXSize(), rows = source.ds->GetRasterYSize();
    CellWindow grown;
    grown.c0 = std::max(0, w.c0 - reach);
    grown.r0 = std::max(0, w.r0 - reach);
    grown.wc = static_cast<int>(std::min<std::int64_t>(cols, std::int64_t(w.c0) + w.wc + reach)) -
               grown.c0;
    grown.hc = static_cast<int>(std::min<std::int64_t>(rows, std::int64_t(w.r0) + w.hc + reach)) -
               grown.r0;
    window = grown;
    heights.col0 = grown.c0;
    heights.row0 = grown.r0;
  }
  if (Status s = fill_voids(heights.dataset, heights.band, cells, window, offer.along, offer.across,
                            o.raster, heights.filled, report);
      !s.is_ok()) {
    return s;
  }
  heights.dataset = heights.filled.get();
  heights.band = 1;
  return Status::ok();
}

// Bilinear: the raster's own bilinear at each node's position, through the exact transform,
// on every thread the run has. Otherwise the band alone, then GDAL's warp into the target
// cells of the grid (nothing filled: NaN) with the exact transformer, its kernel kept at the
// raster's own cells (scale 1) except for an average, which is over the target cell.
Status warp_nodes(const ImportOptions& o, const CaseFrame& frame, const Offer& offer,
                  const Heights& heights, HeightGrid& grid,
                  const std::function<void(double)>& progress) {
  const std::string& name = o.raster;
  const int threads =
      grid.threads > 0 ? grid.threads : thread_setting(std::getenv("SURFGEN_THREADS")).threads;
  if (o.resampling == "bilinear") {
    PixelMap map;
    if (frame.reproject) {
      map.frame_wkt = offer.warp_wkt;
      map.raster_wkt = wkt_of(*frame.raster);
    }
    GDALDataset* ds = GDALDataset::FromHandle(heights.dataset);
    if (ds->GetGeoTransform(map.geotransform.data()) != CE_None)
      return failure(name, "has no georeferencing: the positions of its cells are unknown");
    return sample_point_bilinear(*ds->GetRasterBand(heights.band), map, grid.x, grid.y, threads,
                                 name, grid, progress);
  }
  const int w = static_cast<int>(grid.x.size()), h = static_cast<int>(grid.y.size());
  const double dx = offer.ax.step, dy = offer.ay.step;
  CPLStringList targs;
  targs.AddString("-of");
  targs.AddString("VRT");
  targs.AddString("-b");
  targs.AddString(std::to_string(heights.band).c_str());
  std::unique_ptr<GDALTranslateOptions,
                  OptionsDeleter<GDALTranslateOptions, GDALTranslateOptionsFree>>
      topt(GDALTranslateOptionsNew(targs.List(), nullptr));
  Dataset one(GDALTranslate("", heights.dataset, topt.get(), nullptr));
  if (!one) {
    return failure(
        name, "cannot select band " + std::to_string(heights.band) + ": " + QuietErrors::last());
  }

  CPLStringList wargs;
  for (const char* a : {"-of", "MEM", "-ot", "Float32", "-dstnodata", "nan", "-et", "0", "-r"})
    wargs.AddString(a);
  wargs.AddString(o.resampling.c_str());
  // The exact transformer costs a projection per node: on every thread the run has (each
  // node is computed alone, so the count changes no byte).
  wargs.AddString("-wo");
  wargs.AddString(("NUM_THREADS=" + std::to_string(threads)).c_str());
  if (o.resampling != "average") {
    for (const char* scale : {"XSCALE=1", "YSCALE=1"}) {
      wargs.AddString("-wo");
      wargs.AddString(scale);
    }
  }
  if (frame.reproject) {
    wargs.AddString("-t_srs");
    wargs.AddString(offer.warp_wkt.c_str());
  }
  wargs.AddString("-te");
  wargs.AddString(plain_decimal(grid.x.front() - 0.5 * dx).c_str());
  wargs.AddString(plain_decimal(grid.y.front() - 0.5 * dy).c_str());
  wargs.AddString(plain_decimal(grid.x.back() + 0.5 * dx).c_str());
  wargs.AddString(plain_decimal(grid.y.back() + 0.5 * dy).c_str());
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
  return read_nodes(*GDALDataset::FromHandle(warped.get())->GetRasterBand(1), north_up,
                    Span{0, w - 1}, Span{0, h - 1}, false, name, {}, grid);
}

// The nodata over the extent summarised; an extent without any data refused unless
// --allow-partial.
Status check_data(const ImportOptions& o, const std::optional<Footprint>& footprint,
                  const HeightGrid& grid, RasterReport& report) {
  // With --window the footprint is left out, so that the voids are counted over the whole grid
  // written.
  summarise_missing(grid, o.window ? std::optional<Footprint>{} : footprint, report);
  // Some missing nodes are fine and merely counted; only an extent with nothing but voids is
  // refused.
  if (report.missing_over == report.nodes_over && !o.allow_partial) {
    return failure(o.raster, std::string("holds no data over ") +
                                 (o.window    ? "the window"
                                  : footprint ? "the case's footprint"
                                              : "its extent") +
                                 ": all " + std::to_string(report.nodes_over) +
                                 " nodes there are nodata " +
                                 "(pass --allow-partial to write them as " +
                                 std::string(kMissingHeightText) + ")");
  }
  return Status::ok();
}

// import_raster's steps, memory refused in them thrown as std::bad_alloc.
Status raster_steps(const ImportOptions& o, const std::optional<Footprint>& footprint,
                    HeightGrid& grid, RasterReport& report,
                    const std::function<void(double)>& progress) {
  GDALAllRegister();
  QuietErrors quiet;
  Source source;
  if (Status s = open_raster(o, source, report); !s.is_ok()) return s;
  CaseFrame frame;
  if (Status s = find_frame(o, footprint, source, frame, report); !s.is_ok()) return s;
  Offer offer;
  if (Status s = offered_nodes(o, footprint, source, frame, offer, report); !s.is_ok()) return s;
  Span sx, sy;
  if (Status s = window_nodes(o, footprint, source, frame, offer, report, sx, sy); !s.is_ok()) {
    return s;
  }
  // Nothing that size is asked of GDAL or of the heap unless it fits beside one thread; the
  // import runs on as many of its threads as fit, so that the answer does not depend on them.
  const MemoryRoom room = memory_room(read_memory_sources());
  grid.threads = 0;
  for (int n = thread_setting(std::getenv("SURFGEN_THREADS")).threads; n >= 1; --n) {
    if (fits_in_room(import_bytes(o, source, offer, sx, sy, n), n, room)) {
      grid.threads = n;
      break;
    }
  }
  if (grid.threads == 0) return allocation_refused();
  grid.x.resize(std::size_t(sx.size()));
  grid.y.resize(std::size_t(sy.size()));
  for (std::int64_t i = 0; i < sx.size(); ++i) grid.x[std::size_t(i)] = offer.ax.at(sx.lo + i);
  for (std::int64_t j = 0; j < sy.size(); ++j) grid.y[std::size_t(j)] = offer.ay.at(sy.lo + j);

  // Voids filled first, so that the warp and the nodes see the filled raster.
  Heights heights;
  if (Status s = height_source(o, source, offer, sx, sy, heights, report); !s.is_ok()) return s;
  const Status read =
      offer.warp
          ? warp_nodes(o, frame, offer, heights, grid, progress)
          : read_nodes(*GDALDataset::FromHandle(heights.dataset)->GetRasterBand(heights.band),
                       offer.layout, sx, sy, true, o.raster, progress, grid, heights.col0,
                       heights.row0);
  if (!read.is_ok()) return read;
  return check_data(o, footprint, grid, report);
}

}  // namespace

// On a failure grid and report can be partly filled, as the steps write into them directly; their
// contents count only when the Status is ok.
Status import_raster(const ImportOptions& o, const std::optional<Footprint>& footprint,
                     HeightGrid& grid, RasterReport& report,
                     const std::function<void(double)>& progress) {
  return refused_memory_as_status(
      [&] { return raster_steps(o, footprint, grid, report, progress); });
}

}  // namespace surfgen::import
