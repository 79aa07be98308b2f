#include "driver/run_driver.h"

#include <csignal>
#include <cstring>
#include <exception>
#include <new>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "config/run_parameters.h"
#include "driver/working_arrays.h"
#include "grid/grid_check.h"
#include "grid/position_check.h"
#include "grid/rotation.h"
#include "grid/stretched_grid.h"
#include "output/file_commit.h"
#include "output/surface_files.h"
#include "output/temporary_files.h"
#include "support/free_line.h"
#include "support/missing_height.h"
#include "terrain/sample_terrain.h"
#include "terrain/terrain_reader.h"

namespace surfgen {
namespace {

// Every line a finished run leaves on the error stream starts with this.
constexpr const char* kNotePrefix = "surfgen: note: ";

void write_opening_lines(Console& console) {
  const std::string separator(130, '-');
  console.line(FreeLine().text("\x1b").text("[2J").text("\x1b").text("[1;1H").str());
  console.line(separator);
  console.line(" TALVO KORVEL surface generator ");
  console.line(separator);
}

// Shows the user where the run is; a console that can no longer be written ends the run.
Status flush_console(Console& console) {
  if (console.flush()) return Status::ok();
  return Status::fail(kExitIo, console_failure(console));
}

// The note on the nodes whose terrain cell has a corner of missing height: what they got
// follows the table of missing heights.
std::string missing_cell_note(std::int64_t nodes, bool blended) {
  const std::string missing(kMissingHeightText);
  return std::to_string(nodes) + " surface node" + (nodes == 1 ? " lies" : "s lie") +
         " on terrain cells with a missing height (" + missing + ") at a corner; " +
         (blended ? "they took the other terrain grid's height where it has one, else " + missing
                  : "they got the missing height " + missing);
}

// Memory refused where no phase asked for it by hand is still the allocation stop.
Status run_guarded(const std::filesystem::path& case_dir, Console& console, int threads,
                   std::vector<std::string>& notes) {
  try {
    return run_driver(case_dir, console, threads, &notes);
  } catch (const std::bad_alloc&) {
    return allocation_refused();
  }
}

}  // namespace

std::string console_failure(const Console& console) {
  return std::string("standard output: write failed: ") +
         (console.error() != 0 ? std::strerror(console.error()) : "stream error");
}

Status run_driver(const std::filesystem::path& case_dir, Console& console, int threads,
                  std::vector<std::string>* notes) {
  std::vector<std::string> own_notes;
  if (notes == nullptr) notes = &own_notes;
  notes->clear();
  // What runs that were cut off left, before anything is read: their commits put back, their
  // temporaries removed (also those of ended imports in topography/).
  if (Status s = put_back_cut_commits(case_dir, *notes); !s.is_ok()) return s;
  remove_stale_temporaries(case_dir / "tecplot", {"rough_rot.vtk", "rough_nrot.vtk"});
  remove_stale_temporaries(case_dir / "topography", {"roug.dat", "topo.wrf"});
  write_opening_lines(console);
  if (Status s = flush_console(console); !s.is_ok()) return s;

  RunParameters params;
  if (Status s = read_run_parameters(case_dir, console, params); !s.is_ok()) return s;
  if (Status s = flush_console(console); !s.is_ok()) return s;
  if (Status s = check_grid_parameters(params, console); !s.is_ok()) return s;

  WorkingArrays arrays;
  if (Status s = allocate_working_arrays(params, arrays); !s.is_ok()) return s;

  // The surface grid needs nothing the terrain files give: with threads to spare it is built
  // while they are read (its first touch of xg and yg costs as much as building it). A failure
  // there (only memory refused) is taken up where a one-thread run would build it.
  std::exception_ptr grid_failure;
  std::thread grid_builder;
  if (threads > 1) {
    try {
      grid_builder = std::thread([&] {
        try {
          build_stretched_grid(params, arrays.xg, arrays.yg);
        } catch (...) {
          grid_failure = std::current_exception();
        }
      });
    } catch (const std::system_error&) {
      // no thread to be had: built in turn below
    }
  }
  struct Join {
    std::thread& t;
    ~Join() {
      if (t.joinable()) t.join();
    }
  } join_grid{grid_builder};

  Extents fine_extents;
  std::string fine_note;
  if (Status s = load_topography(case_dir, params, console, arrays.fine, fine_extents, threads,
                                 &fine_note);
      !s.is_ok()) {
    return s;
  }
  if (!fine_note.empty()) notes->push_back(fine_note);
  if (Status s = flush_console(console); !s.is_ok()) return s;
  const Rotation rotation = make_rotation(grid_angle(params.rot));

  const bool blended = params.ibcs == 1;
  Extents meso_extents;
  if (blended) {
    std::string meso_note;
    if (Status s = load_mesoscale(case_dir, params, console, arrays.meso, meso_extents, threads,
                                  &meso_note);
        !s.is_ok()) {
      return s;
    }
    if (!meso_note.empty()) notes->push_back(meso_note);
    if (Status s = flush_console(console); !s.is_ok()) return s;
  }

  if (grid_builder.joinable()) {
    grid_builder.join();
    if (grid_failure) std::rethrow_exception(grid_failure);
  } else {
    build_stretched_grid(params, arrays.xg, arrays.yg);
  }
  // Positions beyond single precision would reach the files as Infinity.
  if (Status s = check_node_positions(arrays.xg, arrays.yg, rotation, params.xcentre,
                                      params.ycentre, console);
      !s.is_ok()) {
    return s;
  }

  std::int64_t missing_cells = 0;
  if (Status s = sample_terrain(params, rotation, arrays.xg, arrays.yg, arrays.fine, fine_extents,
                                blended ? &arrays.meso : nullptr, blended ? &meso_extents : nullptr,
                                console, arrays.zg, threads, &missing_cells);
      !s.is_ok()) {
    return s;
  }

  if (Status s = flush_console(console); !s.is_ok()) return s;
  const Surface surface{arrays.xg, arrays.yg, arrays.zg, rotation, params.xcentre, params.ycentre};
  const std::filesystem::path tecplot = (case_dir / "tecplot").lexically_normal();
  SurfaceFiles pair;
  if (Status s =
          pair.write(tecplot / "rough_rot.vtk", tecplot / "rough_nrot.vtk", surface, threads);
      !s.is_ok()) {
    return s;
  }

  console.line(
      FreeLine().text("-----------------------------Done--------------------------").str());
  // The closing line is out before the earlier pair goes: a run that cannot say it finished
  // leaves the earlier pair, as every run that does not end with exit status 0.
  if (!console.flush()) {
    if (Status s = pair.undo(); !s.is_ok()) return s;
    return Status::fail(kExitIo, console_failure(console));
  }
  pair.finish(threads);
  if (missing_cells > 0) notes->push_back(missing_cell_note(missing_cells, blended));
  return Status::ok();
}

int run_main(std::ostream& out, std::ostream& err, const std::filesystem::path& case_dir,
             const ThreadSetting& threads) {
  // A reader of standard output that went away, or a file-size limit, makes a write fail with
  // a reason to report instead of ending the process without a word.
  std::signal(SIGPIPE, SIG_IGN);
  std::signal(SIGXFSZ, SIG_IGN);
  if (!threads.note.empty()) {
    err << kNotePrefix << escape_report(threads.note) << '\n';
    err.flush();
  }
  Console console(out);
  std::vector<std::string> notes;
  Status status = run_guarded(case_dir, console, threads.threads, notes);
  // Standard output goes out before anything reaches the error stream.
  const bool console_ok = console.flush();
  // Notes belong to a run that finished: after a failure only its report counts.
  if (console_ok && status.is_ok()) {
    for (const std::string& note : notes) err << kNotePrefix << escape_report(note) << '\n';
  }
  if (!status.is_ok() && !status.report().empty()) {
    err << "surfgen: " << escape_report(status.report()) << '\n';
  }
  const bool console_lost = !console_ok && status.report() != console_failure(console);
  if (console_lost) err << "surfgen: " << console_failure(console) << '\n';
  err.flush();
  if (!console_ok) return kExitIo;
  return status.exit_status();
}

int print_main(std::ostream& out, std::ostream& err, std::string_view text) {
  std::signal(SIGPIPE, SIG_IGN);
  Console console(out);
  if (text.ends_with('\n')) text.remove_suffix(1);
  console.line(text);
  if (console.flush()) return kExitOk;
  err << "surfgen: " << console_failure(console) << '\n' << std::flush;
  return kExitIo;
}

}  // namespace surfgen
