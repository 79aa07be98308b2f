#include "driver/run_driver.h"

#include <csignal>
#include <new>
#include <string>
#include <vector>

#include "driver/command_line.h"
#include "driver/prepared_run.h"
#include "output/file_commit.h"
#include "output/surface_files.h"
#include "output/temporary_files.h"
#include "support/free_line.h"
#include "support/missing_height.h"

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

// The note on the nodes whose terrain cell has a corner of missing height: what they got
// follows the table of missing heights.
std::string missing_cell_note(std::int64_t nodes, bool blended) {
  const std::string missing(kMissingHeightText);
  return std::to_string(nodes) + " surface node" + (nodes == 1 ? " lies" : "s lie") +
         " on terrain cells with a missing height (" + missing + ") at a corner; " +
         (blended ? "they took the other terrain grid's height where it has one, else " + missing
                  : "they got the missing height " + missing);
}

// The phases of one case over run, which may hold the terrain of the case before.
Status run_case(const std::filesystem::path& case_dir, Console& console, int threads,
                PreparedRun& run, std::vector<std::string>& notes) {
  notes.clear();
  // What runs that were cut off left, before anything is read: their commits put back, their
  // temporaries removed.
  if (Status s = put_back_cut_commits(case_dir, notes); !s.is_ok()) return s;
  remove_stale_temporaries(case_dir / "tecplot", {"rough_rot.vtk", "rough_nrot.vtk"});
  write_opening_lines(console);
  if (Status s = flush_console(console); !s.is_ok()) return s;
  if (Status s = prepare_run(case_dir, console, threads, run, notes); !s.is_ok()) return s;

  std::int64_t missing_cells = 0;
  const float rot = run.params.rot;
  // On the threads the memory room leaves (the same bytes for every count).
  if (Status s = make_surface(run, rot, console, run.threads, missing_cells); !s.is_ok()) return s;
  if (Status s = flush_console(console); !s.is_ok()) return s;
  const std::filesystem::path tecplot = (case_dir / "tecplot").lexically_normal();
  SurfaceFiles pair;
  if (Status s = pair.write(tecplot / "rough_rot.vtk", tecplot / "rough_nrot.vtk",
                            surface_of(run, rot), run.threads);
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
  pair.finish(run.threads);
  if (missing_cells > 0) notes.push_back(missing_cell_note(missing_cells, run.params.ibcs == 1));
  return Status::ok();
}

// Memory refused where no phase asked for it by hand is still the allocation stop; what run
// held may then be half made, so the next case starts afresh.
Status run_guarded(const std::filesystem::path& case_dir, Console& console, int threads,
                   PreparedRun& run, std::vector<std::string>& notes) {
  try {
    return run_case(case_dir, console, threads, run, notes);
  } catch (const std::bad_alloc&) {
    run.terrain_kept = false;
    run.grid_kept = false;
    return allocation_refused();
  }
}

// run_main over a prepared run that may be kept from the case before.
int run_main_with(std::ostream& out, std::ostream& err, const std::filesystem::path& case_dir,
                  const ThreadSetting& threads, PreparedRun& run) {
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
  Status status = run_guarded(case_dir, console, threads.threads, run, notes);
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

}  // namespace

Status run_driver(const std::filesystem::path& case_dir, Console& console, int threads,
                  std::vector<std::string>* notes) {
  std::vector<std::string> own_notes;
  PreparedRun run;
  return run_case(case_dir, console, threads, run, notes != nullptr ? *notes : own_notes);
}

int run_main(std::ostream& out, std::ostream& err, const std::filesystem::path& case_dir,
             const ThreadSetting& threads) {
  PreparedRun run;
  return run_main_with(out, err, case_dir, threads, run);
}

int run_cases(std::ostream& out, std::ostream& err,
              const std::vector<std::filesystem::path>& case_dirs, const ThreadSetting& threads,
              const std::function<void()>& between) {
  PreparedRun run;
  int first_failure = kExitOk;
  std::string failed;
  for (std::size_t k = 0; k < case_dirs.size(); ++k) {
    const std::filesystem::path& dir = case_dirs[k];
    int status = kExitOk;
    if (const Status s = check_case_dir(dir); !s.is_ok()) {
      out.flush();
      err << "surfgen: " << escape_report(s.report()) << '\n' << std::flush;
      status = s.exit_status();
    } else {
      status = run_main_with(out, err, dir, threads, run);
    }
    if (status != kExitOk) {
      if (first_failure == kExitOk) first_failure = status;
      failed += (failed.empty() ? "" : ", ") + dir.string() + " (exit status " +
                std::to_string(status) + ")";
    }
    if (between && k + 1 < case_dirs.size()) between();
  }
  if (case_dirs.size() > 1 && !failed.empty()) {
    err << "surfgen: cases that failed: " << escape_report(failed) << '\n' << std::flush;
  }
  return first_failure;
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
