// surfgen: builds the terrain-following surface of a case directory (see usage_text()). The
// environment variable SURFGEN_THREADS sets the number of threads (default: the cores the
// process may run on).
#include <cstdlib>
#include <iostream>

#include "driver/command_line.h"
#include "driver/run_driver.h"
#include "output/interrupt_signals.h"
#include "support/memory_room.h"

int main(int argc, char** argv) {
  // Before any thread allocates: under an address-space limit, one malloc arena.
  surfgen::bound_malloc_arenas();
  // Before any thread starts (GDAL's among them): the interrupt signals blocked in every thread
  // and taken on one of their own.
  surfgen::take_interrupt_signals();
  const surfgen::CommandLine cl = surfgen::parse_command_line(argc, argv);
  switch (cl.action) {
    case surfgen::CommandAction::help:
      return surfgen::print_main(std::cout, std::cerr, surfgen::usage_text());
    case surfgen::CommandAction::version:
      return surfgen::print_main(std::cout, std::cerr, surfgen::version_line());
    case surfgen::CommandAction::misuse:
      std::cerr << "surfgen: " << cl.problem << "\n" << surfgen::usage_text() << std::flush;
      return surfgen::kExitUsage;
    case surfgen::CommandAction::run:
      break;
  }
  const surfgen::ThreadSetting threads = surfgen::thread_setting(std::getenv("SURFGEN_THREADS"));
  if (cl.case_dirs.size() > 1) {
    // A signal ends the run between cases as within one: the cases done keep their new pairs.
    return surfgen::run_cases(std::cout, std::cerr, cl.case_dirs, threads, surfgen::end_commit);
  }
  if (const surfgen::Status s = surfgen::check_case_dir(cl.case_dir); !s.is_ok()) {
    std::cerr << "surfgen: " << surfgen::escape_report(s.report()) << '\n' << std::flush;
    return s.exit_status();
  }
  return surfgen::run_main(std::cout, std::cerr, cl.case_dir, threads);
}
