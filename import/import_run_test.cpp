#include "import/import_run.h"

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <array>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include "case_runner.h"
#include "import/raster_fixtures.h"

namespace surfgen::import {
namespace {

namespace fs = std::filesystem;
using e2e::read_file;
using e2e::ScratchDir;
using testing::RasterSpec;
using testing::write_raster;

void put(const fs::path& path, const std::string& text) {
  std::ofstream(path, std::ios::binary) << text;
}

struct Outcome {
  int status = -1;
  std::string out, err;
};

Outcome run_inprocess(const std::vector<std::string>& args) {
  std::vector<std::string_view> views(args.begin(), args.end());
  std::ostringstream out, err;
  Outcome r;
  r.status = run_import(views, out, err);
  r.out = out.str();
  r.err = err.str();
  return r;
}

// The real binary in dir: surfgen-import ARGS > out 2> err.
Outcome run_binary(const fs::path& dir, const std::string& args) {
  const std::string cmd = "cd '" + dir.string() + "' && '" SURFGEN_IMPORT_BINARY "' " + args +
                          " >.out 2>.err </dev/null";
  Outcome r;
  const int rc = std::system(cmd.c_str());
  r.status = WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
  r.out = read_file(dir / ".out");
  r.err = read_file(dir / ".err");
  fs::remove(dir / ".out");
  fs::remove(dir / ".err");
  return r;
}

TEST(RunImport, KeysOnStdoutSummaryOnStderr) {
  ScratchDir dir;
  RasterSpec fixture;
  fixture.value = [](int c, int r, int) { return c == 0 && r == 0 ? -9999.0 : 100.0 + c; };
  ASSERT_TRUE(write_raster((dir.path() / "dem.tif").string(), fixture));
  const std::string d = dir.path().string();

  Outcome fine = run_inprocess({"fine", d + "/dem.tif", "-C", d});
  EXPECT_EQ(fine.status, 0) << fine.err;
  EXPECT_EQ(fine.out, "nir = 6\nnjr = 4\n");
  EXPECT_EQ(fine.err, "surfgen-import: note: " + d +
                          "/preproc.cfg does not exist; writing the whole raster\n"
                          "surfgen-import: raster " +
                          d +
                          "/dem.tif (GTiff, 6 x 4 cells, band 1)\n"
                          "surfgen-import: frame WGS 84 / UTM zone 33N\n"
                          "surfgen-import: wrote " +
                          d +
                          "/topography/roug.dat: 6 x 4 nodes, spacing 10 x 10\n"
                          "surfgen-import: extent x 1005.00 .. 1055.00, y 1965.00 .. 1995.00\n"
                          "surfgen-import: cells set to -999.0: 1\n"
                          "surfgen-import: nodata over the extent: 1 of 24 nodes, within x 1005 "
                          ".. 1005, y 1995 .. 1995 (--fill-nodata fills small voids)\n");
  const std::string roug = read_file(dir.path() / "topography/roug.dat");
  EXPECT_EQ(roug.substr(0, 42), "1005 1965 100\n1015 1965 101\n1025 1965 102\n");
  EXPECT_EQ(roug.substr(roug.size() - 42), "1035 1995 103\n1045 1995 104\n1055 1995 105\n");
  EXPECT_NE(roug.find("1005 1995 -999.0\n"), std::string::npos);

  Outcome meso = run_inprocess({"meso", d + "/dem.tif", "-C", d});
  EXPECT_EQ(meso.status, 0) << meso.err;
  EXPECT_EQ(meso.out, "nim = 7\nnjm = 5\n");
  EXPECT_EQ(read_file(dir.path() / "topography/topo.wrf"), roug);
}

TEST(RunImport, FailuresGiveOneReportAndExit2) {
  ScratchDir dir;
  const std::string d = dir.path().string();
  put(dir.path() / "preproc.cfg", "xcentre = 1000\nycentre = 2000\n");
  RasterSpec fixture;
  ASSERT_TRUE(write_raster((dir.path() / "dem.tif").string(), fixture));
  const std::pair<std::vector<std::string>, std::string> table[] = {
      {{"fine"}, "surfgen-import: expected fine|meso and one raster (see surfgen-import --help)\n"},
      {{"fine", d + "/dem.tif", "-C", d + "/nowhere"},
       "surfgen-import: " + d + "/nowhere: not a case directory\n"},
      {{"fine", d + "/dem.tif", "-C", d},
       "surfgen-import: " + d +
           "/preproc.cfg: key 'xmin' not found; the footprint needs xcentre, "
           "ycentre, xmin, xmax, ymin, ymax and rot (or pass --window)\n"},
  };
  for (const auto& [args, report] : table) {
    Outcome r = run_inprocess(args);
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, report);
  }
  EXPECT_FALSE(fs::exists(dir.path() / "topography"));
  Outcome help = run_inprocess({"--help"});
  EXPECT_EQ(help.status, 0);
  EXPECT_EQ(help.out.rfind("usage: surfgen-import fine|meso RASTER [options]\n", 0), 0u);
}

// The usage and the key lines that cannot reach stdout are a failure, not exit 0.
TEST(RunImport, StdoutThatCannotBeWrittenFails) {
  ScratchDir dir;
  ASSERT_TRUE(write_raster((dir.path() / "dem.tif").string(), RasterSpec{}));
  for (const char* args : {"--help", "fine dem.tif"}) {
    SCOPED_TRACE(args);
    const std::string cmd = "cd '" + dir.path().string() + "' && '" SURFGEN_IMPORT_BINARY "' " +
                            args + " >/dev/full 2>.err </dev/null";
    const int rc = std::system(cmd.c_str());
    EXPECT_EQ(WIFEXITED(rc) ? WEXITSTATUS(rc) : -1, 2);
    const std::string err = read_file(dir.path() / ".err");
    const std::string last =
        "surfgen-import: standard output: write failed: No space left on device\n";
    EXPECT_TRUE(err.size() >= last.size() && err.ends_with(last)) << err;
  }
}

// Heights surfgen wrote: z of every point of a VTK file, by its (x, y).
std::vector<std::array<float, 3>> vtk_points(const std::string& text) {
  std::vector<std::array<float, 3>> points;
  std::istringstream in(text);
  std::string line;
  bool inside = false;
  while (std::getline(in, line)) {
    if (line.rfind("POINTS", 0) == 0) {
      inside = true;
      continue;
    }
    if (!inside) continue;
    std::array<float, 3> p{};
    const char* s = line.data();
    const char* end = s + line.size();
    int n = 0;
    for (; n < 3; ++n) {
      while (s < end && *s == ' ') ++s;
      auto r = std::from_chars(s, end, p[std::size_t(n)]);
      if (r.ec != std::errc()) break;
      s = r.ptr;
    }
    if (n < 3) break;
    points.push_back(p);
  }
  return points;
}

TEST(ImportThenSurfgen, AlignedCaseHasTheRastersHeightsAtItsNodes) {
  ScratchDir dir;
  const fs::path d = dir.path();
  fs::create_directory(d / "tecplot");
  put(d / "korvel.cfg", "nig = 11\nnjg = 8\nibcs = 0\n");
  const std::string preproc =
      "! aligned with the raster's cells\r\nnir = 1   ! set by the importer\r\nnjr 1\r\n"
      "cofx = 10\r\ncofy = 10\r\nxmin = -45\r\nxmax = 45\r\nymin = -35\r\nymax = 25\r\n"
      "alfalayer = 0\r\nnpassfilter = 1\r\nrot = 270\r\nxcentre = 1000\r\nycentre = 2000";
  put(d / "preproc.cfg", preproc);
  // rot = 270 leaves the grid unturned. Cells of 10 m with centres on the surface nodes
  // 955..1045 x 1965..2025; a column of nodata outside them.
  RasterSpec fixture;
  fixture.width = fixture.height = 20;
  fixture.west = 900.0;
  fixture.north = 2100.0;
  fixture.value = [](int c, int r, int) { return c == 0 ? -9999.0 : 100.0 + c + 0.25 * r; };
  ASSERT_TRUE(write_raster((d / "dem.asc").string(), fixture));

  Outcome imp = run_binary(d, "fine dem.asc --update-config");
  ASSERT_EQ(imp.status, 0) << imp.err;
  EXPECT_EQ(imp.out, "nir = 14\nnjr = 11\n");  // x 935..1065, y 1945..2045: two cells of margin
  std::string want = preproc;
  want.replace(want.find("nir = 1") + 6, 1, "14");
  want.replace(want.find("njr 1") + 4, 1, "11");
  EXPECT_EQ(read_file(d / "preproc.cfg"), want);

  e2e::CaseRun run = e2e::run_in(SURFGEN_BINARY, d);
  ASSERT_EQ(run.exit_status, 0) << run.err;
  EXPECT_EQ(run.out.find("point out"), std::string::npos);
  const auto points = vtk_points(read_file(d / "tecplot/rough_rot.vtk"));
  ASSERT_EQ(points.size(), 70u);
  for (const auto& [x, y, z] : points) {
    const double c = (double(x) - 905.0) / 10.0, r = (2095.0 - double(y)) / 10.0;
    ASSERT_EQ(c, std::floor(c)) << x;
    ASSERT_EQ(r, std::floor(r)) << y;
    EXPECT_EQ(z, float(100.0 + c + 0.25 * r)) << x << " " << y;
  }
}

// The committed example's terrain files are what the importer makes of its raster.
TEST(ImportThenSurfgen, ExampleTerrainComesFromItsRaster) {
  const fs::path example = fs::path(SURFGEN_EXAMPLES) / "jacksboro";
  ScratchDir dir;
  for (const char* name : {"jacksboro_dem.tif", "korvel.cfg", "preproc.cfg"}) {
    fs::copy_file(example / name, dir.path() / name);
  }
  Outcome fine = run_binary(dir.path(), "fine jacksboro_dem.tif --update-config");
  ASSERT_EQ(fine.status, 0) << fine.err;
  Outcome meso = run_binary(
      dir.path(), "meso jacksboro_dem.tif --res 600 --resampling average --update-config");
  ASSERT_EQ(meso.status, 0) << meso.err;
  for (const char* name : {"topography/roug.dat", "topography/topo.wrf", "preproc.cfg"}) {
    EXPECT_TRUE(read_file(dir.path() / name) == read_file(example / name)) << name << " differs";
  }
}

}  // namespace
}  // namespace surfgen::import
