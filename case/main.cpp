// surfgen-case: makes a case directory that runs, from an elevation raster and a place.
#include <csignal>
#include <iostream>
#include <string_view>
#include <vector>

#include "case/case_run.h"
#include "output/interrupt_signals.h"
#include "support/memory_room.h"

int main(int argc, char** argv) {
  // Before any thread allocates: under an address-space limit, one malloc arena.
  surfgen::bound_malloc_arenas();
  // Before any thread starts (GDAL's among them): the interrupt signals blocked in every thread
  // and taken on one of their own.
  surfgen::take_interrupt_signals();
  // A reader of stdout that went away makes the write fail with a report, not end the program.
  std::signal(SIGPIPE, SIG_IGN);
  const std::vector<std::string_view> args(argv + 1, argv + argc);
  const surfgen::Status s = surfgen::casegen::run_case(args, std::cout, std::cerr);
  if (s.is_ok()) return surfgen::kExitOk;
  std::cout.flush();
  std::cerr << surfgen::program_line("surfgen-case", s.report()) << '\n';
  return s.exit_status();
}
