// A whole run on arbitrary keyword files over a small fixed terrain.
// Input: korvel.cfg bytes, a NUL byte, preproc.cfg bytes. Cases whose grids would need more
// than about a million nodes are skipped, so that a run stays a few milliseconds. A run that
// finishes must leave nothing but notes on the error stream and no NaN or Infinity in a file.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>

#include "config/run_parameters.h"
#include "driver/run_driver.h"

namespace fs = std::filesystem;

namespace {

void write(const fs::path& p, const std::string& bytes) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out << bytes;
}

// A 6 x 5 fine grid and an 8 x 8 mesoscale grid about (1000, 2000), 40 apart / 90 apart.
const fs::path& case_dir() {
  static const fs::path dir = [] {
    fs::path d = fs::temp_directory_path() / ("surfgen-run-fuzz-" + std::to_string(getpid()));
    fs::create_directories(d / "topography");
    fs::create_directories(d / "tecplot");
    std::string fine, meso;
    for (int j = 0; j < 5; ++j)
      for (int i = 0; i < 6; ++i)
        fine += std::to_string(900 + 40 * i) + " " + std::to_string(1900 + 40 * j) + " " +
                std::to_string(10 * i + j) + "\n";
    for (int j = 0; j < 8; ++j)
      for (int i = 0; i < 8; ++i)
        meso += std::to_string(700 + 90 * i) + " " + std::to_string(1700 + 90 * j) + " " +
                std::to_string(5 * i + 3 * j) + "\n";
    write(d / "topography/roug.dat", fine);
    write(d / "topography/topo.wrf", meso);
    return d;
  }();
  return dir;
}

bool small_enough(const surfgen::RunParameters& p) {
  auto nodes = [](std::int64_t a, std::int64_t b) { return (a > 0 ? a : 0) * (b > 0 ? b : 0); };
  return nodes(p.nig - 1, p.njg - 1) <= 1000000 && nodes(p.nir, p.njr) <= 1000000 &&
         nodes(p.nim - 1, p.njm - 1) <= 1000000;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string input(reinterpret_cast<const char*>(data), size);
  std::size_t cut = input.find('\0');
  if (cut == std::string::npos) return 0;
  const fs::path& dir = case_dir();
  write(dir / "korvel.cfg", input.substr(0, cut));
  write(dir / "preproc.cfg", input.substr(cut + 1));

  std::ostringstream out;
  {
    surfgen::Console console(out);
    surfgen::RunParameters p;
    if (!surfgen::read_run_parameters(dir, console, p).is_ok() || !small_enough(p)) return 0;
  }
  std::ostringstream err;
  int status = surfgen::run_main(out, err, dir);
  if (status < 0 || status > 2) __builtin_trap();
  if (status == 0) {
    // A finished run leaves only notes on the error stream, and only finite numbers in files.
    std::istringstream lines(err.str());
    for (std::string line; std::getline(lines, line);) {
      if (line.rfind("surfgen: note: ", 0) != 0) __builtin_trap();
    }
    for (const char* name : {"tecplot/rough_rot.vtk", "tecplot/rough_nrot.vtk"}) {
      std::ifstream in(dir / name, std::ios::binary);
      const std::string text((std::istreambuf_iterator<char>(in)),
                             std::istreambuf_iterator<char>());
      for (const char* bad : {"nan", "NaN", "inf", "Inf"}) {
        if (text.find(bad) != std::string::npos) __builtin_trap();
      }
    }
  }
  return 0;
}
