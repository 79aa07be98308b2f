#pragma once
// The run of one case over a prepared run (prepared_run.h): its phases in their fixed order;
// run_main, the one place that turns a failure into a report on the error stream and an exit
// status; and run_cases, several cases in turn over one prepared run.

#include <filesystem>
#include <functional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "driver/prepared_run.h"
#include "support/console.h"
#include "support/parallel.h"
#include "support/status.h"

namespace surfgen {

// Runs every phase on the case in case_dir, writing console lines on console; the heavy phases
// use up to threads threads, with the same outcome for every count. *notes, when given, gets the
// run's notes for the error stream (a terrain grid whose rows or columns do not grow, nodes on
// terrain cells with a missing height), without their "surfgen: note: " prefix.
Status run_driver(const std::filesystem::path& case_dir, Console& console, int threads = 1,
                  std::vector<std::string>* notes = nullptr);

// Runs the case, prints the thread setting's note, then the failure report (stdout flushed
// first) or, after a run that finished, the run's notes, and gives the exit status. A console that
// could not be written is a failure of its own: exit status 2 and a report.
int run_main(std::ostream& out, std::ostream& err, const std::filesystem::path& case_dir,
             const ThreadSetting& threads = {});

// Writes text (the usage, the version line) to out: exit status 0, or 2 and a report on err
// when out cannot take it.
int print_main(std::ostream& out, std::ostream& err, std::string_view text);

// surfgen DIR...: each case in the order given, each with the stdout, stderr, files and exit
// status run_main gives it alone (a DIR that is not a directory as the command line's check
// reports it). The terrain of one case serves the next when it reads the same files with the
// same keys. A failing case does not stop the others; the status is the first failing one's,
// and with more than one case a last line on err names each failed DIR and its status.
// between is called after each case but the last.
int run_cases(std::ostream& out, std::ostream& err,
              const std::vector<std::filesystem::path>& case_dirs, const ThreadSetting& threads,
              const std::function<void()>& between = {});

}  // namespace surfgen
