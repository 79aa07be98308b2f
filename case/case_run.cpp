#include "case/case_run.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <new>
#include <string>

#include "case/case_grid.h"
#include "case/case_keys.h"
#include "case/case_plan.h"
#include "case/next_commands.h"
#include "case/raster_frame.h"
#include "import/coverage.h"
#include "import/footprint.h"
#include "import/import_run.h"
#include "import/interrupt_cleanup.h"
#include "import/warp_spacing.h"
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

  // The grid and the terrain it needs, chosen and checked.
  CasePlan plan;
  if (Status s = plan_case(o, frame, plan); !s.is_ok()) return s;
  RunParameters& p = plan.params;
  const import::Footprint& footprint = plan.footprint;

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
  io.margin = 0.0;  // the nodes around the grid are all the sampling needs
  // The case records its frame; the imports are given it.
  if (Status s = write_text(staging.path() / import::kFrameFile, frame.frame_wkt + "\n");
      !s.is_ok()) {
    return s;
  }
  import::ImportSummary fine, meso;
  io.kind = import::GridKind::fine;
  std::string fine_note;
  if (!frame.own_cells) {
    // The spacing the plan checked, coarser where the nodes around the grid would pass the
    // budget, and then checked again.
    const double d = import::within_node_budget(
        frame.fine_spacing, [&footprint](double) { return footprint.box(); }, fine_note);
    if (d != frame.fine_spacing) {
      fine_note += " (--fine-res sets the spacing)";
      frame.fine_spacing = d;
      std::string why;
      if (!nodes_hold(frame, fine_nodes(frame), footprint, why))
        return Status::fail(kExitIo, o.dem + ": the fine terrain at spacing " +
                                         plain_decimal(float(d)) + " falls short: " + why);
    }
    io.res_x = io.res_y = frame.fine_spacing;
  }
  if (Status s = import_grid(io, footprint, fine, p.nir, p.njr); !s.is_ok()) return s;
  if (o.ibcs == 1) {
    io.kind = import::GridKind::meso;
    io.res_x = io.res_y = plan.meso_res;
    io.resampling = "average";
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
  // Names as the user gave them, but escaped: a byte of a name never drives the terminal.
  const std::string shown_dir = escape_name(o.dir);
  out << "made " << shown_dir << ": a surface grid around x " << plain_decimal(p.xcentre) << ", y "
      << plain_decimal(p.ycentre) << " in " << escape_name(frame.name) << '\n'
      << "  positions resolve to " << plain_decimal(float(rx)) << " m in x, "
      << plain_decimal(float(ry)) << " m in y"
      << (std::max(rx, ry) > 0.01 ? " (--t-srs local: millimetres)" : "") << '\n'
      << "  fine terrain: topography/roug.dat, " << dimensions(fine)
      << (fine.report.warped ? " (warped, bilinear)" : " (the raster's own cells)") << '\n';
  if (!fine_note.empty()) out << "  note: " << fine_note << '\n';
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
  // The next commands, so that they run as printed from where surfgen-case was started.
  const char* path_env = std::getenv("PATH");
  const Companions next =
      find_companions(fs::read_symlink("/proc/self/exe", ec).string(), SURFGEN_CASE_BUILD_DIR,
                      SURFGEN_BUILD_SURFGEN, SURFGEN_BUILD_VIEW);
  const std::string path = path_env != nullptr ? path_env : "";
  const std::string shown_word = escape_name(shell_word(o.dir));
  out << "next:\n  " << escape_name(command_for("surfgen", next.surfgen, path)) << ' ' << shown_word
      << "\n  " << escape_name(command_for("surfgen-view", next.view, path)) << ' ' << shown_word
      << '\n';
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
    return allocation_refused();
  }
}

}  // namespace surfgen::casegen
