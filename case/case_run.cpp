#include "case/case_run.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <filesystem>
#include <new>
#include <string>

#include "case/case_grid.h"
#include "case/case_keys.h"
#include "case/raster_frame.h"
#include "import/coverage.h"
#include "import/footprint.h"
#include "import/import_run.h"
#include "output/file_commit.h"
#include "output/interrupt_signals.h"
#include "output/temporary_files.h"
#include "support/number_format.h"

namespace surfgen::casegen {
namespace {

namespace fs = std::filesystem;

Status io_failure(const fs::path& p, const std::string& what, const std::error_code& ec) {
  return Status::fail(kExitIo, p.string() + ": " + what + ": " + ec.message());
}

// The folder the case is built in: made and tracked with no gap between (a signal removes it
// with all it holds), and removed at the end of the run whatever its outcome.
class Staging {
 public:
  Staging() = default;
  ~Staging() {
    if (path_.empty()) return;
    std::error_code ec;
    fs::remove_all(path_, ec);
    untrack(path_);
  }
  Staging(const Staging&) = delete;
  Staging& operator=(const Staging&) = delete;

  Status make(const fs::path& p) {
    std::error_code ec;
    fs::remove_all(p, ec);  // an earlier process's of the same pid
    SignalsWait wait;
    if (!fs::create_directory(p, ec)) return io_failure(p, "cannot create", ec);
    path_ = p;
    track(p, Tracked::folder);
    return Status::ok();
  }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

// The pid of a staging folder name "<prefix><pid>", or 0.
pid_t staging_owner(const std::string& name, const std::string& prefix) {
  if (name.rfind(prefix, 0) != 0) return 0;
  pid_t pid = 0;
  const char* first = name.data() + prefix.size();
  const char* last = name.data() + name.size();
  if (first == last || std::from_chars(first, last, pid).ptr != last) return 0;
  return pid;
}

// Staging folders beside dir of runs that no longer exist (those inside it go with the commits
// put back, see put_back_cut_commits).
void remove_stale_staging_beside(const fs::path& dir) {
  const fs::path parent = dir.has_parent_path() ? dir.parent_path() : fs::path(".");
  const std::string prefix = "." + dir.filename().string() + ".surfgen-case-";
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(parent, ec)) {
    if (!process_gone(staging_owner(e.path().filename().string(), prefix))) continue;
    std::error_code remove_ec;
    fs::remove_all(e.path(), remove_ec);
  }
}

Status stage_text(FileCommit& files, const fs::path& target, const std::string& text) {
  return fill_pending(files, target, [&text](const Sink& sink) {
    sink(text);
    return Status::ok();
  });
}

std::string dimensions(const import::ImportSummary& s) {
  return std::to_string(s.ni) + " x " + std::to_string(s.nj) + " nodes, spacing " +
         plain_decimal(float(s.report.dx)) + " x " + plain_decimal(float(s.report.dy));
}

Status import_grid(const import::ImportOptions& options, const import::Footprint& footprint,
                   import::ImportSummary& summary, FileCommit& files, const fs::path& staging,
                   std::int32_t& ni, std::int32_t& nj) {
  if (Status s = import::import_terrain(options, footprint, summary, files, staging); !s.is_ok())
    return s;
  ni = summary.keys.at(0).value;
  nj = summary.keys.at(1).value;
  return Status::ok();
}

void print_keys(std::ostream& out, const char* file, const std::vector<KeyLine>& keys) {
  out << file << ":\n";
  for (const KeyLine& k : keys) out << "  " << k.key << " = " << k.value << '\n';
}

}  // namespace

Status make_case(const CaseOptions& o, std::ostream& out, std::ostream& err) {
  fs::path dir = fs::path(o.dir).lexically_normal();
  if (dir.filename().empty()) dir = dir.parent_path();
  std::error_code ec;
  // What runs that were cut off left in DIR is put back (or cleared) before DIR is judged.
  remove_stale_staging_beside(dir);
  if (fs::is_directory(dir, ec)) {
    std::vector<std::string> notes;
    if (Status s = put_back_cut_commits(dir, notes); !s.is_ok()) return s;
    for (const std::string& n : notes) err << program_line("surfgen-case", "note: " + n) << '\n';
  }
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

  // Built apart, so that a failure leaves DIR as it was, and committed into it as one set.
  const std::string tag = ".surfgen-case-" + std::to_string(::getpid());
  Staging staging;
  if (Status s = staging.make(exists ? dir / tag
                                     : (dir.has_parent_path() ? dir.parent_path() : fs::path(".")) /
                                           ("." + dir.filename().string() + tag));
      !s.is_ok()) {
    return s;
  }
  FileCommit files(dir, staging.path());
  if (!exists) files.need_folder(dir);
  for (const char* sub : {"topography", "tecplot"}) files.need_folder(dir / sub);

  import::ImportOptions io;
  io.raster = o.dem;
  io.case_dir = dir.string();
  io.t_srs = frame.t_srs;
  io.fill_nodata = o.fill_nodata;
  io.fill_distance = o.fill_distance;
  import::ImportSummary fine, meso;
  io.kind = import::GridKind::fine;
  if (Status s = import_grid(io, footprint, fine, files, staging.path(), p.nir, p.njr);
      !s.is_ok()) {
    return s;
  }
  if (o.ibcs == 1) {
    io.kind = import::GridKind::meso;
    io.res_x = io.res_y = meso_res;
    io.resampling = "average";
    io.margin = meso_res;
    if (Status s = import_grid(io, footprint, meso, files, staging.path(), p.nim, p.njm);
        !s.is_ok()) {
      return s;
    }
  }
  if (Status s = check_as_surfgen(p); !s.is_ok()) return s;

  const std::vector<KeyLine> korvel = korvel_keys(p), preproc = preproc_keys(p);
  if (Status s = stage_text(files, dir / "korvel.cfg",
                            keyword_text("solver keys of the case, made by surfgen-case", korvel));
      !s.is_ok()) {
    return s;
  }
  if (Status s =
          stage_text(files, dir / "preproc.cfg",
                     keyword_text("surface keys of the case, made by surfgen-case", preproc));
      !s.is_ok()) {
    return s;
  }
  if (Status s = files.commit(); !s.is_ok()) return s;

  out << "made " << o.dir << ": a surface grid around x " << plain_decimal(p.xcentre) << ", y "
      << plain_decimal(p.ycentre) << " in " << frame.name << '\n'
      << "  fine terrain: topography/roug.dat, " << dimensions(fine)
      << (frame.warped ? " (warped, bilinear)" : " (the raster's own cells)") << '\n';
  if (o.ibcs == 1) {
    out << "  mesoscale terrain: topography/topo.wrf, " << dimensions(meso) << " (averaged)\n";
  }
  for (const import::ImportSummary* s : {&fine, &meso}) {
    const import::RasterReport& r = s->report;
    if (s->ni == 0) continue;
    if (o.fill_nodata) {
      out << "  " << s->target.filename().string() << ": --fill-nodata filled " << r.filled
          << " raster cells, " << r.unfilled << " stay nodata\n";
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
  // The summary is part of the outcome: a case whose summary cannot be printed is taken back.
  errno = 0;
  out.flush();
  if (!out) {
    const int e = errno;
    if (Status s = files.undo(); !s.is_ok()) return s;
    return Status::fail(kExitIo, std::string("standard output: write failed: ") +
                                     (e != 0 ? std::strerror(e) : "stream error"));
  }
  files.finish();
  return Status::ok();
}

Status run_case(const std::vector<std::string_view>& args, std::ostream& out, std::ostream& err) {
  CaseOptions o;
  if (Status s = parse_case_options(args, o); !s.is_ok()) return s;
  if (o.help) {
    out << kCaseUsage;
    out.flush();
    return out ? Status::ok() : Status::fail(kExitIo, "standard output: write failed");
  }
  try {
    return make_case(o, out, err);
  } catch (const std::bad_alloc&) {
    return Status::fail(kExitStopped, "not enough memory for the terrain; give a smaller grid");
  }
}

}  // namespace surfgen::casegen
