/*
 * Carries an import from the arguments to the exit status. The case is first repaired from any
 * commit that was cut off, then its footprint is read, and the raster is turned into a grid whose
 * files are written as pending ones. These are committed together, and the commit can be undone
 * until the key lines have reached stdout; only then is it finished and the summary printed.
 * Failures travel up as a Status and are reported once, at the outermost level.
 */
#include "import/import_run.h"

#include <cerrno>
#include <cstring>
#include <memory>
#include <new>
#include <string>

#include "import/coverage.h"
#include "import/height_grid.h"
#include "import/progress_line.h"
#include "output/file_commit.h"
#include "output/temporary_files.h"
#include "support/missing_height.h"
#include "support/number_format.h"

namespace surfgen::import {
namespace {

namespace fs = std::filesystem;

// What begins every line this program writes on stderr; reports come up without it.
constexpr std::string_view kProgram = "surfgen-import";

// One line on stderr, named and escaped as surfgen's (a raster's name may hold any byte).
void say(std::ostream& err, std::string_view text) { err << program_line(kProgram, text) << '\n'; }

std::string count(std::int64_t n) { return count_field(n, 1); }

// The key lines are what the user puts into preproc.cfg: a stdout that lost them is a failure.
Status flush_out(std::ostream& out) {
  // Cleared first so that an older error is not reported as the cause of this one. A write that
  // failed before the flush also leaves the stream bad, and may then be reported as a plain stream
  // error.
  errno = 0;
  out.flush();
  if (out) return Status::ok();
  const int e = errno;
  return Status::fail(kExitIo, std::string("standard output: write failed: ") +
                                   (e != 0 ? std::strerror(e) : "stream error"));
}

std::string coordinate(double v) { return fixed_decimals(v, 2); }

std::string name_of(const fs::path& p) { return p.lexically_normal().string(); }

// import_terrain's steps, memory refused in them thrown as std::bad_alloc.
Status import_steps(const ImportOptions& o, const std::optional<Footprint>& footprint,
                    ImportSummary& summary, FileCommit& files, const fs::path& into,
                    const std::function<void(const std::string&, double)>& progress) {
  // An empty into means that the files go to the case directory itself.
  const bool make_folder = into.empty();
  const fs::path dir = make_folder ? fs::path(o.case_dir) : into;
  const bool fine = o.kind == GridKind::fine;
  const fs::path topo = dir / "topography";
  summary.target = topo / (fine ? "roug.dat" : "topo.wrf");
  // What imports that were ended left behind.
  remove_stale_temporaries(topo, {"roug.dat", "topo.wrf"});
  // Both cleanups run whatever this import writes: a fine import also clears what a mesoscale one
  // left, and preproc.cfg's temporaries go even without --update-config.
  remove_stale_temporaries(dir, {"preproc.cfg"});

  HeightGrid grid;
  const std::string reading = "reading " + o.raster;
  if (Status s = import_raster(o, footprint, grid, summary.report,
                               [&](double d) {
                                 if (progress) progress(reading, d);
                               });
      !s.is_ok()) {
    return s;
  }
  // Checked before any pending file is filled, so a spacing that is too fine costs no writing.
  if (Status s = check_positions(grid); !s.is_ok()) return s;

  // The keys: fine counts are nodes, mesoscale ones nodes + 1.
  summary.ni = std::int64_t(grid.x.size());
  summary.nj = std::int64_t(grid.y.size());
  const int ni = static_cast<int>(summary.ni), nj = static_cast<int>(summary.nj);
  // For a grid of 6 x 4 nodes this gives nir = 6 and njr = 4, or nim = 7 and njm = 5.
  summary.keys = fine ? std::vector<KeyValue>{{"nir", ni}, {"njr", nj}}
                      : std::vector<KeyValue>{{"nim", ni + 1}, {"njm", nj + 1}};
  // Narrowed to float first so that the summary shows what the records hold: 500045.1 becomes
  // 500045.09375. front() and back() need at least one node on each axis.
  summary.xfirst = float(grid.x.front());
  summary.xlast = float(grid.x.back());
  summary.yfirst = float(grid.y.front());
  summary.ylast = float(grid.y.back());
  summary.missing = grid.missing;

  // Everything that can be refused, before anything is replaced.
  std::error_code ec;
  if (!make_folder) {
    // The case's own folder is handed to the commit, while one under into is created right here.
    // The is_directory test comes first because create_directory also returns false for a folder
    // that already exists.
    files.need_folder(topo);
  } else if (!fs::is_directory(topo, ec) && !fs::create_directory(topo, ec)) {
    return Status::fail(kExitIo, name_of(topo) + ": cannot create: " + ec.message());
  }
  ConfigChange change;
  if (o.update_config) {
    // Planned ahead of the terrain file, so a preproc.cfg that cannot be updated is refused before
    // a possibly long write. The new text waits in change until the terrain file is complete.
    if (Status s = plan_config_update(dir / "preproc.cfg", summary.keys, summary.notes, change);
        !s.is_ok()) {
      return s;
    }
  }
  const std::string writing = "writing " + name_of(summary.target);
  if (Status s = fill_pending(files, summary.target.lexically_normal(),
                              [&](const Sink& sink) {
                                return write_height_records(grid, sink, [&](double d) {
                                  if (progress) progress(writing, d);
                                });
                              });
      !s.is_ok()) {
    return s;
  }
  if (!o.update_config) return Status::ok();
  // preproc.cfg is the user's own file: on the disk before it replaces the old one.
  return fill_pending(
      files, change.target.lexically_normal(),
      [&change](const Sink& sink) {
        sink(change.text);
        return Status::ok();
      },
      true);
}

// The order of steps carries the guarantee that a failed import leaves the case as it was: put
// back, read, fill, commit, print the keys, finish.
Status import(const ImportOptions& o, std::ostream& out, std::ostream& err) {
  const fs::path dir = o.case_dir;
  std::error_code ec;
  if (!fs::is_directory(dir, ec)) {
    return Status::fail(kExitIo, o.case_dir + ": not a case directory");
  }
  // A commit cut off in this case is put back before anything is read.
  std::vector<std::string> put_back;
  if (Status s = put_back_cut_commits(dir, put_back); !s.is_ok()) return s;
  for (const std::string& n : put_back) say(err, "note: " + n);
  std::optional<Footprint> footprint;
  // An explicit window replaces the footprint, so read_footprint is skipped. Without a window, a
  // missing preproc.cfg is only worth a note.
  if (!o.window) {
    if (Status s = read_footprint(dir, footprint); !s.is_ok()) return s;
    if (!footprint) {
      say(err,
          "note: " + name_of(dir / "preproc.cfg") + " does not exist; writing the whole raster");
    }
  }

  ImportSummary summary;
  FileCommit files(dir / "topography");
  {
    // The block destroys the progress line before the commit and before any later message goes to
    // err.
    std::unique_ptr<ProgressLine> line;
    std::string shown;
    const auto progress = [&](const std::string& what, double done) {
      // shown starts empty and the step names do not, so the first call creates the line and
      // update never meets a null pointer. A new line starts when reading turns into writing.
      if (what != shown) {
        line =
            std::make_unique<ProgressLine>(err, std::string(kProgram) + ": ", escape_report(what));
        shown = what;
      }
      line->update(done);
    };
    if (Status s = import_terrain(o, footprint, summary, files, {}, progress); !s.is_ok()) return s;
  }
  if (Status s = files.commit(); !s.is_ok()) return s;
  // The keys are part of the outcome: when they cannot be printed, the earlier files come back.
  for (const KeyValue& k : summary.keys) out << k.key << " = " << k.value << '\n';
  if (Status printed = flush_out(out); !printed.is_ok()) {
    // If the undo fails as well, its report is returned instead of the printing failure, because
    // it concerns the state of the case's files.
    if (Status s = files.undo(); !s.is_ok()) return s;
    return printed;
  }
  // Nothing after this point can fail the import or bring the earlier files back; the lines below
  // only inform.
  files.finish();

  const RasterReport& r = summary.report;
  say(err, "raster " + r.raster);
  say(err, "frame " + r.frame);
  if (o.fill_nodata) {
    say(err, "--fill-nodata filled " + count(r.filled) + " raster cells, at most " +
                 plain(r.fill_reach) + " " + r.unit + " from data; " + count(r.unfilled) +
                 " stay nodata");
  }
  say(err, "wrote " + name_of(summary.target) + ": " + count(summary.ni) + " x " +
               count(summary.nj) + " nodes, spacing " + plain(r.dx) + " x " + plain(r.dy));
  if (!r.note.empty()) say(err, "note: " + r.note);
  say(err, "extent x " + coordinate(summary.xfirst) + " .. " + coordinate(summary.xlast) + ", y " +
               coordinate(summary.yfirst) + " .. " + coordinate(summary.ylast));
  say(err, "cells set to " + std::string(kMissingHeightText) + ": " + count(summary.missing));
  // This counts missing nodes over the footprint alone, while summary.missing above covers the
  // whole grid including its margin. With --window or without a preproc.cfg there is no footprint,
  // and the text says extent.
  if (r.missing_over > 0) {
    say(err, "nodata over " + std::string(footprint ? "the footprint" : "the extent") + ": " +
                 count(r.missing_over) + " of " + count(r.nodes_over) + " nodes, within x " +
                 plain(r.missing_extent.xmin) + " .. " + plain(r.missing_extent.xmax) + ", y " +
                 plain(r.missing_extent.ymin) + " .. " + plain(r.missing_extent.ymax) +
                 (o.fill_nodata ? "" : " (--fill-nodata fills small voids)"));
  }
  if (!r.partial.empty()) say(err, "warning: " + r.partial);
  for (const std::string& n : summary.notes) say(err, name_of(dir / "preproc.cfg") + ": " + n);
  return Status::ok();
}

// The command line to its outcome: the usage, or the import while the signals clean up.
Status run(const std::vector<std::string_view>& args, std::ostream& out, std::ostream& err) {
  ImportOptions o;
  if (Status s = parse_options(args, o); !s.is_ok()) return s;
  if (o.help) {
    out << kUsage;
    return flush_out(out);
  }
  return import(o, out, err);
}

}  // namespace

Status import_terrain(const ImportOptions& o, const std::optional<Footprint>& footprint,
                      ImportSummary& summary, FileCommit& files, const std::filesystem::path& into,
                      const std::function<void(const std::string&, double)>& progress) {
  // Programs that call this directly get refused memory as a Status rather than an exception.
  return refused_memory_as_status(
      [&] { return import_steps(o, footprint, summary, files, into, progress); });
}

int run_import(const std::vector<std::string_view>& args, std::ostream& out, std::ostream& err) {
  // Wrapped again because parsing, the footprint, the commit and the summary also allocate,
  // outside import_terrain's own wrapper.
  const Status s = refused_memory_as_status([&] { return run(args, out, err); });
  if (s.is_ok()) return kExitOk;
  // Flushes what was already put on out, so that it comes ahead of the report when both streams go
  // to one place.
  out.flush();
  say(err, s.report());
  err.flush();
  return s.exit_status();
}

}  // namespace surfgen::import
