#include "case/case_run.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <new>
#include <string>

#include "case/case_grid.h"
#include "case/case_keys.h"
#include "case/raster_frame.h"
#include "import/coverage.h"
#include "import/footprint.h"
#include "import/import_run.h"
#include "import/interrupt_cleanup.h"
#include "support/number_format.h"

namespace surfgen::casegen {
namespace {

namespace fs = std::filesystem;

Status io_failure(const fs::path& p, const std::string& what, const std::error_code& ec) {
  return Status::fail(kExitIo, p.string() + ": " + what + ": " + ec.message());
}

// The folder the case is built in; removed with what it holds unless the case was moved out.
class Staging {
 public:
  explicit Staging(fs::path p) : path_(std::move(p)) {}
  ~Staging() {
    std::error_code ec;
    if (!path_.empty()) fs::remove_all(path_, ec);
  }
  Staging(const Staging&) = delete;
  Staging& operator=(const Staging&) = delete;
  const fs::path& path() const { return path_; }
  void release() { path_.clear(); }

 private:
  fs::path path_;
};

Status write_text(const fs::path& p, const std::string& text) {
  std::ofstream f(p, std::ios::binary | std::ios::trunc);
  f << text;
  f.close();
  if (!f) {
    return Status::fail(kExitIo,
                        p.string() + ": write failed: " + (errno != 0 ? std::strerror(errno) : ""));
  }
  return Status::ok();
}

// The staged files moved into the existing folder dir, each by a rename.
Status move_into(const fs::path& staging, const fs::path& dir, bool meso) {
  std::error_code ec;
  for (const char* sub : {"topography", "tecplot"}) {
    if (!fs::is_directory(dir / sub, ec) && !fs::create_directory(dir / sub, ec))
      return io_failure(dir / sub, "cannot create", ec);
  }
  std::vector<std::string> files = {"topography/roug.dat", "korvel.cfg", "preproc.cfg",
                                    import::kFrameFile};
  if (meso) files.insert(files.begin() + 1, "topography/topo.wrf");
  for (const std::string& f : files) {
    fs::rename(staging / f, dir / f, ec);
    if (ec) return io_failure(dir / f, "cannot replace", ec);
  }
  return Status::ok();
}

std::string dimensions(const import::ImportSummary& s) {
  return std::to_string(s.ni) + " x " + std::to_string(s.nj) + " nodes, spacing " +
         plain_decimal(float(s.report.dx)) + " x " + plain_decimal(float(s.report.dy));
}

Status import_grid(const import::ImportOptions& options, const import::Footprint& footprint,
                   import::ImportSummary& summary, std::int32_t& ni, std::int32_t& nj) {
  if (Status s = import::import_terrain(options, footprint, summary); !s.is_ok()) return s;
  ni = summary.keys.at(0).value;
  nj = summary.keys.at(1).value;
  return Status::ok();
}

void print_keys(std::ostream& out, const char* file, const std::vector<KeyLine>& keys) {
  out << file << ":\n";
  for (const KeyLine& k : keys) out << "  " << k.key << " = " << k.value << '\n';
}

}  // namespace

Status make_case(const CaseOptions& o, std::ostream& out) {
  fs::path dir = fs::path(o.dir).lexically_normal();
  if (dir.filename().empty()) dir = dir.parent_path();
  std::error_code ec;
  const fs::file_status st = fs::status(dir, ec);
  const bool exists = fs::exists(st);
  if (exists && !fs::is_directory(st))
    return Status::fail(kExitIo, o.dir + ": exists and is not a directory");
  if (exists && !o.force && !fs::is_empty(dir, ec)) {
    return Status::fail(kExitIo, o.dir +
                                     ": exists and is not empty; give a new directory, or "
                                     "--force to write the case into it");
  }
  for (const char* sub : {"topography", "tecplot"}) {
    if (exists && fs::exists(fs::symlink_status(dir / sub, ec)) && !fs::is_directory(dir / sub, ec))
      return Status::fail(kExitIo, (dir / sub).string() + ": exists and is not a directory");
  }

  RasterFrame frame;
  if (Status s = survey_raster(o, frame); !s.is_ok()) return s;

  // The grid: bounds, central cell, nodes, then surfgen's own check of them.
  RunParameters p;
  p.ibcs = o.ibcs;
  const Bounds b =
      o.extent ? *o.extent : Bounds{-*o.half_width, *o.half_width, -*o.half_width, *o.half_width};
  const float reach = std::max({-b.xmin, b.xmax, -b.ymin, b.ymax});
  const float shorter = std::min({-b.xmin, b.xmax, -b.ymin, b.ymax});
  const float raster_cell = float(std::max(frame.cell_x, frame.cell_y));
  const float cell = o.cell ? *o.cell : std::max(raster_cell, reach / 200.0f);
  p.cofx = p.cofy = cell;
  p.xmin = b.xmin;
  p.xmax = b.xmax;
  p.ymin = b.ymin;
  p.ymax = b.ymax;
  p.rot = o.rot;
  p.alfalayer = o.alfalayer ? *o.alfalayer : shorter / 5.0f;
  p.xcentre = p.xcentrem = float(frame.xcentre);
  p.ycentre = p.ycentrem = float(frame.ycentre);
  if (o.nig) {
    p.nig = *o.nig;
    p.njg = *o.njg;
  } else {
    if (Status s = choose_nodes(cell, b.xmin, b.xmax, p.nig); !s.is_ok()) return s;
    if (Status s = choose_nodes(cell, b.ymin, b.ymax, p.njg); !s.is_ok()) return s;
  }
  RunParameters counted = p;  // the terrain counts come from the imports
  counted.nir = counted.njr = 2;
  counted.nim = counted.njm = 3;
  if (Status s = check_as_surfgen(counted); !s.is_ok()) {
    return Status::fail(
        kExitIo, (o.nig ? "--nodes " + std::to_string(*o.nig) + "x" + std::to_string(*o.njg) + ": "
                        : std::string()) +
                     s.report());
  }

  // The raster must hold the turned grid with room for the terrain nodes around it.
  const import::Footprint footprint = import::surface_footprint(p);
  const double meso_res = o.meso_res ? *o.meso_res : 10.0 * double(cell);
  double margin = 2.0 * double(raster_cell);
  if (o.ibcs == 1) margin = std::max(margin, 2.0 * meso_res);
  const import::Window need = import::grown(footprint.box(), margin, margin);
  if (Status s = check_cover(frame, o.dem, need,
                             "the surface grid, turned, with the margin its terrain needs (" +
                                 plain_decimal(float(margin)) + " m),");
      !s.is_ok()) {
    return s;
  }

  // Built apart, so that a failure leaves DIR as it was.
  const std::string tag = ".surfgen-case-" + std::to_string(::getpid());
  Staging staging(exists ? dir / tag
                         : (dir.has_parent_path() ? dir.parent_path() : fs::path(".")) /
                               ("." + dir.filename().string() + tag));
  fs::remove_all(staging.path(), ec);
  for (const fs::path& d :
       {staging.path(), staging.path() / "topography", staging.path() / "tecplot"}) {
    if (!fs::create_directory(d, ec)) return io_failure(d, "cannot create", ec);
  }

  import::ImportOptions io;
  io.raster = o.dem;
  io.case_dir = staging.path().string();
  io.t_srs = frame.t_srs;
  io.fill_nodata = o.fill_nodata;
  io.fill_distance = o.fill_distance;
  // The case records its frame; the imports are given it.
  if (Status s = write_text(staging.path() / import::kFrameFile, frame.frame_wkt + "\n");
      !s.is_ok()) {
    return s;
  }
  import::ImportSummary fine, meso;
  io.kind = import::GridKind::fine;
  if (o.fine_res) io.res_x = io.res_y = *o.fine_res;
  if (Status s = import_grid(io, footprint, fine, p.nir, p.njr); !s.is_ok()) return s;
  if (o.ibcs == 1) {
    io.kind = import::GridKind::meso;
    io.res_x = io.res_y = meso_res;
    io.resampling = "average";
    io.margin = meso_res;
    if (Status s = import_grid(io, footprint, meso, p.nim, p.njm); !s.is_ok()) return s;
  }
  if (Status s = check_as_surfgen(p); !s.is_ok()) return s;

  const std::vector<KeyLine> korvel = korvel_keys(p), preproc = preproc_keys(p);
  if (Status s = write_text(staging.path() / "korvel.cfg",
                            keyword_text("solver keys of the case, made by surfgen-case", korvel));
      !s.is_ok()) {
    return s;
  }
  if (Status s =
          write_text(staging.path() / "preproc.cfg",
                     keyword_text("surface keys of the case, made by surfgen-case", preproc));
      !s.is_ok()) {
    return s;
  }
  if (exists) {
    if (Status s = move_into(staging.path(), dir, o.ibcs == 1); !s.is_ok()) return s;
  } else {
    fs::rename(staging.path(), dir, ec);
    if (ec) return io_failure(dir, "cannot create", ec);
    staging.release();
  }

  // What surfgen's positions resolve over the turned grid.
  const import::Window turned = footprint.box();
  const double rx = position_resolution(std::max(std::fabs(turned.xmin), std::fabs(turned.xmax)));
  const double ry = position_resolution(std::max(std::fabs(turned.ymin), std::fabs(turned.ymax)));
  out << "made " << o.dir << ": a surface grid around x " << plain_decimal(p.xcentre) << ", y "
      << plain_decimal(p.ycentre) << " in " << frame.name << '\n'
      << "  positions resolve to " << plain_decimal(float(rx)) << " m in x, "
      << plain_decimal(float(ry)) << " m in y"
      << (std::max(rx, ry) > 0.01 ? " (--t-srs local: millimetres)" : "") << '\n'
      << "  fine terrain: topography/roug.dat, " << dimensions(fine)
      << (fine.report.warped ? " (warped, bilinear)" : " (the raster's own cells)") << '\n';
  if (!fine.report.note.empty()) out << "  note: " << fine.report.note << '\n';
  if (o.ibcs == 1) {
    out << "  mesoscale terrain: topography/topo.wrf, " << dimensions(meso) << " (averaged)\n";
  }
  for (const import::ImportSummary* s : {&fine, &meso}) {
    const import::RasterReport& r = s->report;
    if (s->ni == 0) continue;
    if (o.fill_nodata) {
      out << "  " << s->target.filename().string() << ": --fill-nodata filled " << r.filled
          << " raster cells, at most " << plain_decimal(float(r.fill_reach)) << " m from data, "
          << r.unfilled << " stay nodata\n";
    }
    if (r.missing_over > 0) {
      out << "  " << s->target.filename().string() << ": " << r.missing_over << " of "
          << r.nodes_over << " nodes over the grid are nodata (-999.0)"
          << (o.fill_nodata ? "" : "; --fill-nodata fills small voids") << '\n';
    }
  }
  print_keys(out, "korvel.cfg", korvel);
  print_keys(out, "preproc.cfg", preproc);
  out << "next:\n  surfgen " << o.dir << "\n  surfgen-view " << o.dir << '\n';
  out.flush();
  if (!out) return Status::fail(kExitIo, "standard output: write failed");
  return Status::ok();
}

Status run_case(const std::vector<std::string_view>& args, std::ostream& out) {
  CaseOptions o;
  if (Status s = parse_case_options(args, o); !s.is_ok()) return s;
  if (o.help) {
    out << kCaseUsage;
    out.flush();
    return out ? Status::ok() : Status::fail(kExitIo, "standard output: write failed");
  }
  import::ImportInterrupts interrupts;
  try {
    return make_case(o, out);
  } catch (const std::bad_alloc&) {
    return Status::fail(kExitStopped, "not enough memory for the terrain; give a smaller grid");
  }
}

}  // namespace surfgen::casegen
