// surfgen-import: turns an elevation raster into a case's terrain file.
#include <iostream>
#include <string_view>
#include <vector>

#include "import/import_run.h"

int main(int argc, char** argv) {
  std::vector<std::string_view> args(argv + 1, argv + argc);
  return surfgen::import::run_import(args, std::cout, std::cerr);
}
