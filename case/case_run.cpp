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
#include "case/sector_set.h"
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

// The terrain file from of the first sector given to another by a hard link, so that both hold
// the same heights; a copy where the file system refuses links.
Status share_file(const fs::path& from, const fs::path& to) {
  if (::link(from.c_str(), to.c_str()) == 0) return Status::ok();
  const int err = errno;
  if (err != EPERM && err != EXDEV && err != EOPNOTSUPP && err != EMLINK) {
    return Status::fail(kExitIo, to.string() + ": cannot link: " + std::strerror(err));
  }
  std::error_code ec;
  fs::copy_file(from, to, ec);
  if (ec) return io_failure(to, "cannot copy", ec);
  return Status::ok();
}

// One case to make: its folder under DIR (empty: DIR itself) and its keys.
struct PlannedCase {
  std::string name;
  RunParameters params;
};

Status write_keys(const fs::path& dir, const RunParameters& p) {
  if (Status s =
          write_text(dir / "korvel.cfg",
                     keyword_text("solver keys of the case, made by surfgen-case", korvel_keys(p)));
      !s.is_ok()) {
    return s;
  }
  return write_text(
      dir / "preproc.cfg",
      keyword_text("surface keys of the case, made by surfgen-case", preproc_keys(p)));
}

// The staged cases moved into DIR: the staging folder itself when DIR is new, else each case's
// files (and, for a sector set, each sector's folder that DIR does not hold yet).
Status move_cases(Staging& staging, const fs::path& dir, bool exists,
                  const std::vector<PlannedCase>& cases, bool meso) {
  std::error_code ec;
  if (!exists) {
    fs::rename(staging.path(), dir, ec);
    if (ec) return io_failure(dir, "cannot create", ec);
    staging.release();
    return Status::ok();
  }
  for (const PlannedCase& c : cases) {
    if (!c.name.empty() && !fs::exists(fs::symlink_status(dir / c.name, ec))) {
      fs::rename(staging.path() / c.name, dir / c.name, ec);
      if (ec) return io_failure(dir / c.name, "cannot create", ec);
      continue;
    }
    if (Status s = move_into(staging.path() / c.name, dir / c.name, meso); !s.is_ok()) return s;
  }
  return Status::ok();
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

  // Built apart, so that a failure leaves DIR as it was.
  const std::string tag = ".surfgen-case-" + std::to_string(::getpid());
  Staging staging(exists ? dir / tag
                         : (dir.has_parent_path() ? dir.parent_path() : fs::path(".")) /
                               ("." + dir.filename().string() + tag));
  fs::remove_all(staging.path(), ec);
  if (!fs::create_directory(staging.path(), ec))
    return io_failure(staging.path(), "cannot create", ec);
  for (const PlannedCase& c : cases) {
    const fs::path folder = staging.path() / c.name;
    for (const fs::path& d : {folder, folder / "topography", folder / "tecplot"}) {
      if (!fs::is_directory(d, ec) && !fs::create_directory(d, ec))
        return io_failure(d, "cannot create", ec);
    }
  }

  // The terrain is imported once, into the first case; the others share its files.
  const fs::path first = staging.path() / cases.front().name;
  RunParameters terrain = plan.params;
  import::ImportOptions io;
  io.raster = o.dem;
  io.case_dir = first.string();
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
  if (Status s = import_grid(io, footprint, fine, terrain.nir, terrain.njr); !s.is_ok()) return s;
  if (o.ibcs == 1) {
    io.kind = import::GridKind::meso;
    io.res_x = io.res_y = plan.meso_res;
    io.resampling = "average";
    if (Status s = import_grid(io, footprint, meso, terrain.nim, terrain.njm); !s.is_ok()) return s;
  }
  std::vector<std::string> terrain_files = {"topography/roug.dat"};
  if (o.ibcs == 1) terrain_files.push_back("topography/topo.wrf");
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
    const fs::path folder = staging.path() / c.name;
    if (folder != first) {
      for (const std::string& f : terrain_files) {
        if (Status s = share_file(first / f, folder / f); !s.is_ok()) return s;
      }
    }
    if (Status s = write_keys(folder, p); !s.is_ok()) return s;
    // The case records its frame.
    if (Status s = write_text(folder / import::kFrameFile, frame.frame_wkt + "\n"); !s.is_ok())
      return s;
  }
  if (Status s = move_cases(staging, dir, exists, cases, o.ibcs == 1); !s.is_ok()) return s;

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
