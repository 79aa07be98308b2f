#include "case/case_run.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <new>
#include <string>

#include "case/case_grid.h"
#include "case/case_keys.h"
#include "case/case_plan.h"
#include "case/next_commands.h"
#include "case/raster_frame.h"
#include "case/sector_set.h"
#include "import/coverage.h"
#include "import/footprint.h"
#include "import/import_run.h"
#include "import/warp_spacing.h"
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

// Staging folders beside dir of runs that no longer exist (those inside it go with the commits
// put back, see put_back_cut_commits).
void remove_stale_staging_beside(const fs::path& dir) {
  // Appended piece by piece: g++ 12 -O2 warns (-Wrestrict) on "." + a temporary string.
  std::string prefix = ".";
  prefix += dir.filename().string();
  prefix += kStagingTag;
  remove_stale_folders(dir.has_parent_path() ? dir.parent_path() : fs::path("."), prefix);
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
                   import::ImportSummary& summary, FileCommit& files, const fs::path& into,
                   std::int32_t& ni, std::int32_t& nj) {
  if (Status s = import::import_terrain(options, footprint, summary, files, into); !s.is_ok())
    return s;
  ni = summary.keys.at(0).value;
  nj = summary.keys.at(1).value;
  return Status::ok();
}

void print_keys(std::ostream& out, const char* file, const std::vector<KeyLine>& keys) {
  out << file << ":\n";
  for (const KeyLine& k : keys) out << "  " << k.key << " = " << k.value << '\n';
}

// One case to make: its folder under DIR (empty: DIR itself) and its keys.
struct PlannedCase {
  std::string name;
  RunParameters params;
};

// The keyword files of a case in the folder dir of DIR, staged in files.
Status stage_keys(FileCommit& files, const fs::path& dir, const RunParameters& p) {
  if (Status s =
          stage_text(files, dir / "korvel.cfg",
                     keyword_text("solver keys of the case, made by surfgen-case", korvel_keys(p)));
      !s.is_ok()) {
    return s;
  }
  return stage_text(
      files, dir / "preproc.cfg",
      keyword_text("surface keys of the case, made by surfgen-case", preproc_keys(p)));
}

// The commands to run next, so that they run as printed from where surfgen-case was started.
void print_next(std::ostream& out, const CaseOptions& o, const std::vector<PlannedCase>& cases) {
  std::error_code ec;
  const char* path_env = std::getenv("PATH");
  const Companions next =
      find_companions(fs::read_symlink("/proc/self/exe", ec).string(), SURFGEN_CASE_BUILD_DIR,
                      SURFGEN_BUILD_SURFGEN, SURFGEN_BUILD_VIEW);
  const std::string path = path_env != nullptr ? path_env : "";
  out << "next:\n  " << escape_name(command_for("surfgen", next.surfgen, path));
  for (const PlannedCase& c : cases) {
    out << ' '
        << escape_name(shell_word(c.name.empty() ? o.dir : (fs::path(o.dir) / c.name).string()));
  }
  out << "\n  " << escape_name(command_for("surfgen-view", next.view, path)) << ' '
      << escape_name(shell_word(o.dir)) << '\n';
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
    if (exists && !o.sectors && fs::exists(fs::symlink_status(dir / sub, ec)) &&
        !fs::is_directory(dir / sub, ec))
      return Status::fail(kExitIo, (dir / sub).string() + ": exists and is not a directory");
  }

  RasterFrame frame;
  if (Status s = survey_raster(o, frame); !s.is_ok()) return s;

  // The grid and the terrain it needs, chosen and checked: one case, or every sector and the
  // terrain they share.
  CasePlan plan;
  std::vector<PlannedCase> cases;
  if (o.sectors) {
    std::vector<SectorPlan> sectors;
    if (Status s = plan_sectors(o, frame, sectors, plan); !s.is_ok()) return s;
    for (const SectorPlan& sp : sectors) cases.push_back({sp.name, sp.plan.params});
  } else {
    if (Status s = plan_case(o, frame, plan); !s.is_ok()) return s;
    cases.push_back({"", plan.params});
  }
  // A sector's folder, or a folder in it, that DIR holds as something else.
  for (const PlannedCase& c : cases) {
    if (!exists || c.name.empty()) continue;
    for (const fs::path& folder :
         {dir / c.name, dir / c.name / "topography", dir / c.name / "tecplot"}) {
      if (fs::exists(fs::symlink_status(folder, ec)) && !fs::is_directory(folder, ec))
        return Status::fail(kExitIo, folder.string() + ": exists and is not a directory");
    }
  }
  const import::Footprint& footprint = plan.footprint;

  // Built apart, so that a failure leaves DIR as it was, and committed into it as one set.
  const std::string tag = std::string(kStagingTag) + std::to_string(::getpid());
  Staging staging;
  if (Status s = staging.make(exists ? dir / tag
                                     : (dir.has_parent_path() ? dir.parent_path() : fs::path(".")) /
                                           ("." + dir.filename().string() + tag));
      !s.is_ok()) {
    return s;
  }
  FileCommit files(dir, staging.path());
  if (!exists) files.need_folder(dir);
  for (const PlannedCase& c : cases) {
    const fs::path folder = dir / c.name;
    if (!c.name.empty()) files.need_folder(folder);
    for (const char* sub : {"topography", "tecplot"}) files.need_folder(folder / sub);
  }

  // The terrain is imported once, into the first case; the others share its files.
  const fs::path first = dir / cases.front().name;
  RunParameters terrain = plan.params;
  import::ImportOptions io;
  io.raster = o.dem;
  io.case_dir = staging.path().string();  // read only: no frame recorded there
  io.t_srs = frame.t_srs;
  io.fill_nodata = o.fill_nodata;
  io.fill_distance = o.fill_distance;
  io.margin = 0.0;  // the nodes around the grid are all the sampling needs
  import::ImportSummary fine, meso;
  io.kind = import::GridKind::fine;
  std::string fine_note;
  if (!frame.own_cells && !o.fine_res) {
    // The spacing the plan checked, coarser where the nodes around the grid would pass the
    // budget, and then checked again.
    const double d = import::within_node_budget(
        frame.fine_spacing, std::max(frame.fine_side, std::min(frame.cell_x, frame.cell_y)),
        [&footprint](double) { return footprint.box(); }, fine_note);
    if (d != frame.fine_spacing) {
      fine_note += " (--fine-res sets the spacing)";
      frame.fine_spacing = d;
      std::string why;
      if (!nodes_hold(frame, fine_nodes(frame), footprint, box_outline(footprint.box()), why))
        return Status::fail(kExitIo, o.dem + ": the fine terrain at spacing " +
                                         plain_decimal(float(d)) + " falls short: " + why);
    }
  }
  if (!frame.own_cells) io.res_x = io.res_y = frame.fine_spacing;
  if (Status s = import_grid(io, footprint, fine, files, first, terrain.nir, terrain.njr);
      !s.is_ok()) {
    return s;
  }
  if (o.ibcs == 1) {
    io.kind = import::GridKind::meso;
    io.res_x = io.res_y = plan.meso_res;
    io.resampling = "average";
    if (Status s = import_grid(io, footprint, meso, files, first, terrain.nim, terrain.njm);
        !s.is_ok()) {
      return s;
    }
  }
  const std::vector<const PendingFile*> terrain_files = files.pending();
  for (PlannedCase& c : cases) {
    RunParameters& p = c.params;
    p.nir = terrain.nir;
    p.njr = terrain.njr;
    p.nim = terrain.nim;
    p.njm = terrain.njm;
    if (Status s = check_as_surfgen(p); !s.is_ok()) {
      return c.name.empty() ? s
                            : Status::fail(s.exit_status(), "sector " + c.name + ": " + s.report());
    }
    const fs::path folder = dir / c.name;
    if (folder != first) {
      for (const PendingFile* f : terrain_files) {
        const fs::path target = folder / "topography" / f->target.filename();
        if (Status s = files.share(*f, target.lexically_normal()); !s.is_ok()) return s;
      }
    }
    if (Status s = stage_keys(files, folder.lexically_normal(), p); !s.is_ok()) return s;
    // The case records its frame.
    if (Status s = stage_text(files, (folder / import::kFrameFile).lexically_normal(),
                              frame.frame_wkt + "\n");
        !s.is_ok()) {
      return s;
    }
  }
  if (Status s = files.commit(); !s.is_ok()) return s;

  const RunParameters& p = cases.front().params;
  // What surfgen's positions resolve over the turned grid (every sector's).
  const import::Window turned = footprint.box();
  const double rx = position_resolution(std::max(std::fabs(turned.xmin), std::fabs(turned.xmax)));
  const double ry = position_resolution(std::max(std::fabs(turned.ymin), std::fabs(turned.ymax)));
  // Names as the user gave them, but escaped: a byte of a name never drives the terminal.
  out << "made " << escape_name(o.dir) << ": "
      << (o.sectors ? std::to_string(cases.size()) + " sectors, each a surface grid"
                    : std::string("a surface grid"))
      << " around x " << plain_decimal(p.xcentre) << ", y " << plain_decimal(p.ycentre) << " in "
      << escape_name(frame.name) << '\n'
      << "  positions resolve to " << plain_decimal(float(rx)) << " m in x, "
      << plain_decimal(float(ry)) << " m in y"
      << (std::max(rx, ry) > 0.01 ? " (--t-srs local: millimetres)" : "") << '\n'
      << "  fine terrain: topography/roug.dat, " << dimensions(fine)
      << (frame.own_cells ? " (the raster's own cells)" : " (warped, bilinear)") << '\n';
  if (!fine_note.empty()) out << "  note: " << fine_note << '\n';
  if (o.ibcs == 1) {
    out << "  mesoscale terrain: topography/topo.wrf, " << dimensions(meso) << " (averaged)\n";
  }
  if (o.sectors) {
    out << "  the terrain covers every sector's turned grid; the sectors share its files\n";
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
  print_keys(out, "korvel.cfg", korvel_keys(p));
  if (o.sectors) {
    std::vector<KeyLine> keys = preproc_keys(p);
    std::erase_if(keys, [](const KeyLine& k) { return k.key == "rot"; });
    print_keys(out, "preproc.cfg", keys);
    out << "sectors (rot, the one key that differs):\n";
    for (const PlannedCase& c : cases) {
      out << "  " << c.name << ": rot = " << plain_decimal(c.params.rot) << '\n';
    }
  } else {
    print_keys(out, "preproc.cfg", preproc_keys(p));
  }
  print_next(out, o, cases);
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
    return allocation_refused();
  }
}

}  // namespace surfgen::casegen
