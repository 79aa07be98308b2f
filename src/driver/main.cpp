// surfgen: builds the terrain-following surface of a case directory. Takes no arguments; the
// environment variable SURFGEN_THREADS sets the number of threads (default: the cores the
// process may run on).
#include <cstdlib>
#include <iostream>

#include "driver/run_driver.h"

int main() {
  return surfgen::run_main(std::cout, std::cerr, ".",
                           surfgen::thread_setting(std::getenv("SURFGEN_THREADS")));
}
