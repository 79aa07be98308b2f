#include "import/import_run.h"

#include <fcntl.h>
#include <gdal_priv.h>
#include <gtest/gtest.h>
#include <ogr_spatialref.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <csignal>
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

// The stream is a temporary, closed at the end of the statement, so the file is complete on
// return. The directory must exist; a failed write is not reported.
void put(const fs::path& path, const std::string& text) {
  std::ofstream(path, std::ios::binary) << text;
}

struct Outcome {
  // Stays -1 when a process did not exit normally, which no expected status matches.
  int status = -1;
  std::string out, err;
};

Outcome run_inprocess(const std::vector<std::string>& args) {
  // The views point into args, which outlives the call.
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
  // The directory is quoted against spaces, but args is left to the shell to split into words. The
  // shell also creates .out and .err inside dir.
  const std::string cmd = "cd '" + dir.string() + "' && '" SURFGEN_IMPORT_BINARY "' " + args +
                          " >.out 2>.err </dev/null";
  Outcome r;
  const int rc = std::system(cmd.c_str());
  r.status = WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
  r.out = read_file(dir / ".out");
  r.err = read_file(dir / ".err");
  // Removed so that the directory holds only the case and what the importer made of it.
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

  // The fill says how many cells it filled and how far from the data: the corner cell, one
  // cell (10 m) from its neighbours.
  Outcome filled = run_inprocess({"fine", d + "/dem.tif", "-C", d, "--fill-nodata"});
  EXPECT_EQ(filled.status, 0) << filled.err;
  EXPECT_NE(filled.err.find("\nsurfgen-import: --fill-nodata filled 1 raster cells, at most 10 m "
                            "from data; 0 stay nodata\n"),
            std::string::npos)
      << filled.err;

  Outcome meso = run_inprocess({"meso", d + "/dem.tif", "-C", d});
  EXPECT_EQ(meso.status, 0) << meso.err;
  EXPECT_EQ(meso.out, "nim = 7\nnjm = 5\n");
  EXPECT_EQ(read_file(dir.path() / "topography/topo.wrf"), roug);

  // The summary names the raster as the reports do, its UTF-8 bytes shown as \xNN.
  fs::copy_file(dir.path() / "dem.tif", dir.path() / "d\xc3\xa9m.tif");
  Outcome named = run_inprocess({"fine", d + "/d\xc3\xa9m.tif", "-C", d});
  EXPECT_EQ(named.status, 0) << named.err;
  EXPECT_NE(named.err.find("\nsurfgen-import: raster " + d + "/d\\xc3\\xa9m.tif (GTiff, 6 x 4"),
            std::string::npos)
      << named.err;
}

TEST(RunImport, FailuresGiveOneReportAndExit2) {
  ScratchDir dir;
  const std::string d = dir.path().string();
  // Two of the seven footprint keys are there, so the last row of the table fails on xmin, the
  // first one missing.
  put(dir.path() / "preproc.cfg", "xcentre = 1000\nycentre = 2000\n");
  RasterSpec fixture;
  ASSERT_TRUE(write_raster((dir.path() / "dem.tif").string(), fixture));
  const std::pair<std::vector<std::string>, std::string> table[] = {
      {{"fine"}, "surfgen-import: expected fine|meso and one raster (see surfgen-import --help)\n"},
      {{"fine", d + "/dem.tif", "-C", d + "/nowhere"},
       "surfgen-import: " + d + "/nowhere: not a case directory\n"},
      // A name's bytes that are not printable ASCII cannot drive the terminal.
      {{"fine", d + "/dem.tif", "-C", d + "/no\x1b[2Jwh\xc3\xa9re"},
       "surfgen-import: " + d + "/no\\x1b[2Jwh\\xc3\\xa9re: not a case directory\n"},
      {{"fine", d + "/dem.tif", "-C", d},
       "surfgen-import: " + d +
           "/preproc.cfg: key 'xmin' not found; the footprint needs xcentre, "
           "ycentre, xmin, xmax, ymin, ymax and rot (or pass --window)\n"},
  };
  for (const auto& [args, report] : table) {
    Outcome r = run_inprocess(args);
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.out, "");
    // The whole of stderr is compared, so a second report or a stray progress line would fail too.
    EXPECT_EQ(r.err, report);
  }
  // Reports of surfgen's own keyword reading come up as surfgen words them, named once.
  fs::create_directory(dir.path() / "unreadable");
  put(dir.path() / "unreadable/preproc.cfg", "xcentre = 1e99\nycentre = 2000\n");
  Outcome unreadable = run_inprocess({"fine", d + "/dem.tif", "-C", d + "/unreadable"});
  EXPECT_EQ(unreadable.status, 2);
  EXPECT_EQ(unreadable.err,
            "surfgen-import: PREPROC.CFG:1:11: key 'xcentre': cannot read a number from '1e99'\n");
  // All these refusals come before the step that creates topography/.
  EXPECT_FALSE(fs::exists(dir.path() / "topography"));
  Outcome help = run_inprocess({"--help"});
  EXPECT_EQ(help.status, 0);
  // rfind with position 0 finds a match only at the start of the text.
  EXPECT_EQ(help.out.rfind("usage: surfgen-import fine|meso RASTER [options]\n", 0), 0u);
}

// The usage and the key lines that cannot reach stdout are a failure, not exit 0.
TEST(RunImport, StdoutThatCannotBeWrittenFails) {
  ScratchDir dir;
  ASSERT_TRUE(write_raster((dir.path() / "dem.tif").string(), RasterSpec{}));
  // Writing to /dev/full fails with "No space left on device". --help loses the usage; the import
  // finishes its files and then loses the key lines.
  for (const char* args : {"--help", "fine dem.tif"}) {
    SCOPED_TRACE(args);
    const std::string cmd = "cd '" + dir.path().string() + "' && '" SURFGEN_IMPORT_BINARY "' " +
                            args + " >/dev/full 2>.err </dev/null";
    const int rc = std::system(cmd.c_str());
    EXPECT_EQ(WIFEXITED(rc) ? WEXITSTATUS(rc) : -1, 2);
    const std::string err = read_file(dir.path() / ".err");
    const std::string last =
        "surfgen-import: standard output: write failed: No space left on device\n";
    // Only the end is compared, because the import prints its summary before this report.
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
    // The header line itself holds no point; the coordinates begin on the next line.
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
      // from_chars does not skip spaces, hence the loop before it. Reading straight into a float
      // gives the value nearest to the text, fit for an exact comparison.
      auto r = std::from_chars(s, end, p[std::size_t(n)]);
      if (r.ec != std::errc()) break;
      s = r.ptr;
    }
    // The first line without three numbers ends the block of points.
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
  // Mixes what an edit must leave alone: CRLF line ends, comments, a key without "=" and a last
  // line without a newline.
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
  // Quarter steps are exact in float, so the heights can be compared for equality after passing
  // through both programs.
  fixture.value = [](int c, int r, int) { return c == 0 ? -9999.0 : 100.0 + c + 0.25 * r; };
  ASSERT_TRUE(write_raster((d / "dem.asc").string(), fixture));

  Outcome imp = run_binary(d, "fine dem.asc --update-config");
  ASSERT_EQ(imp.status, 0) << imp.err;
  EXPECT_EQ(imp.out, "nir = 14\nnjr = 11\n");  // x 935..1065, y 1945..2045: two cells of margin
  // The expected file is the old text with just the two values exchanged: the offsets 6 and 4
  // point at the "1" behind "nir = " and "njr ".
  std::string want = preproc;
  want.replace(want.find("nir = 1") + 6, 1, "14");
  want.replace(want.find("njr 1") + 4, 1, "11");
  EXPECT_EQ(read_file(d / "preproc.cfg"), want);

  e2e::CaseRun run = e2e::run_in(SURFGEN_BINARY, d);
  ASSERT_EQ(run.exit_status, 0) << run.err;
  EXPECT_EQ(run.out.find("point out"), std::string::npos);
  const auto points = vtk_points(read_file(d / "tecplot/rough_rot.vtk"));
  // 10 nodes from 955 to 1045 times 7 from 1965 to 2025.
  ASSERT_EQ(points.size(), 70u);
  for (const auto& [x, y, z] : points) {
    // Goes back from a node to its cell: centres lie at x = 905 + 10c and y = 2095 - 10r. The node
    // 955, 2025 gives c = 5 and r = 7, so its height must be 106.75.
    const double c = (double(x) - 905.0) / 10.0, r = (2095.0 - double(y)) / 10.0;
    // A fraction would mean that the node is not on a cell centre, and the height formula would
    // not apply.
    ASSERT_EQ(c, std::floor(c)) << x;
    ASSERT_EQ(r, std::floor(r)) << y;
    EXPECT_EQ(z, float(100.0 + c + 0.25 * r)) << x << " " << y;
  }
}

// The committed example's terrain files are what the importer makes of its raster.
TEST(ImportThenSurfgen, ExampleTerrainComesFromItsRaster) {
  const fs::path example = fs::path(SURFGEN_EXAMPLES) / "jacksboro";
  ScratchDir dir;
  // Only the inputs are copied, so the terrain files compared below must come from the two runs.
  for (const char* name : {"jacksboro_dem.tif", "korvel.cfg", "preproc.cfg"}) {
    fs::copy_file(example / name, dir.path() / name);
  }
  Outcome fine = run_binary(dir.path(), "fine jacksboro_dem.tif --update-config");
  ASSERT_EQ(fine.status, 0) << fine.err;
  // Runs in the same case after the fine import: preproc.cfg is compared only once both have set
  // their keys in it.
  Outcome meso = run_binary(
      dir.path(), "meso jacksboro_dem.tif --res 600 --resampling average --update-config");
  ASSERT_EQ(meso.status, 0) << meso.err;
  for (const char* name : {"topography/roug.dat", "topography/topo.wrf", "preproc.cfg"}) {
    // Compared with == so that a mismatch does not print whole terrain files.
    EXPECT_TRUE(read_file(dir.path() / name) == read_file(example / name)) << name << " differs";
  }
}

// A case whose grid ends at y = 20.0625 and x = 45.0625 about a centre where floats are
// 0.25 m (northing) and 0.0625 m (easting) apart, unturned.
void put_probe_case(const fs::path& d) {
  fs::create_directories(d / "tecplot");
  put(d / "korvel.cfg", "nig = 11\nnjg = 11\nibcs = 0\n");
  // The east edge, 500045.0625, is a float. The north edge, 4100020.0625, is not: floats there are
  // 0.25 apart, so it rounds to 4100020. nir and njr are filled in by the import.
  put(d / "preproc.cfg",
      "nir = 1\nnjr = 1\ncofx = 10\ncofy = 10\nxmin = -45\nxmax = 45.0625\nymin = -45\n"
      "ymax = 20.0625\nalfalayer = 0\nnpassfilter = 1\nrot = 270\nxcentre = 500000\n"
      "ycentre = 4100000\n");
}

// Rasters whose outermost cell centres lie within a float step of the footprint's east and
// north edges: an import that passes leaves no surface node outside the terrain, one that is
// refused names the sides.
TEST(ImportThenSurfgen, EdgesWithinAFloatStepOfTheFootprint) {
  int passed = 0, refused = 0;
  // Shifts from -0.30 to 0.30 in steps of 0.05, more than one float step of the northing to either
  // side.
  for (int k = -6; k <= 6; ++k) {
    const double by = 0.05 * k;
    SCOPED_TRACE(by);
    ScratchDir dir;
    const fs::path d = dir.path();
    put_probe_case(d);
    RasterSpec fixture;
    fixture.width = 16;
    fixture.height = 14;
    // East centre at 500045.0625 + by, north centre at 4100020.0625 + by.
    fixture.west = 500045.0625 + by + 5.0 - 160.0;
    // The raster's edge lies half a cell, 5 m, beyond its outermost centre. To the west it is that
    // same half cell less the 160 m of 16 columns.
    fixture.north = 4100020.0625 + by + 5.0;
    ASSERT_TRUE(write_raster((d / "dem.tif").string(), fixture));
    Outcome imp = run_binary(d, "fine dem.tif --update-config");
    if (imp.status == 0) {
      ++passed;
      e2e::CaseRun run = e2e::run_in(SURFGEN_BINARY, d);
      EXPECT_EQ(run.exit_status, 0) << run.err;
      // The heart of the test: a raster that the importer accepts must also cover each node when
      // surfgen reads the rounded positions.
      EXPECT_EQ(run.out.find("point out"), std::string::npos) << run.out;
    } else {
      ++refused;
      EXPECT_EQ(imp.status, 2);
      EXPECT_NE(imp.err.find("fall short of the case's footprint: "), std::string::npos) << imp.err;
      EXPECT_TRUE(imp.err.find("east by") != std::string::npos ||
                  imp.err.find("north by") != std::string::npos)
          << imp.err;
      // The shortfall must be given in plain decimals, however small it is, and not with an
      // exponent.
      EXPECT_EQ(imp.err.find("e+"), std::string::npos) << imp.err;
      EXPECT_FALSE(fs::exists(d / "topography/roug.dat"));
    }
  }
  // Both outcomes must occur, or the shifts no longer straddle the limit and the loop proves
  // nothing.
  EXPECT_GT(passed, 0);
  EXPECT_GT(refused, 0);
}

// With --update-config the terrain file and preproc.cfg change together or not at all.
TEST(RunImport, UpdateRefusedLeavesBothFiles) {
  struct Row {
    const char* what;
    std::string preproc;
    fs::perms mode;
    const char* why;
  };
  // The footprint, 1010..1050 by 1970..1990, lies within the raster's cell centres, 1005..1055 by
  // 1965..1995. The terrain alone would import, so the refusal has to come from preproc.cfg.
  const std::string keys =
      "xmin = -20\nxmax = 20\nymin = -10\nymax = 10\nrot = 270\nxcentre = 1030\nycentre = 1980\n";
  const Row table[] = {
      {"a comment naming a key", "! nir and njr are set by the importer\nnir = 1\nnjr = 1\n" + keys,
       fs::perms(0644), "preproc.cfg:1: 'nir' is found first on this line"},
      {"read-only", "nir = 1\nnjr = 1\n" + keys, fs::perms(0444),
       "preproc.cfg: is read-only (mode 0444)"},
  };
  for (const Row& r : table) {
    SCOPED_TRACE(r.what);
    ScratchDir dir;
    const fs::path d = dir.path();
    ASSERT_TRUE(write_raster((d / "dem.tif").string(), RasterSpec{}));
    fs::create_directory(d / "topography");
    put(d / "topography/roug.dat", "1 2 3\n");
    put(d / "preproc.cfg", r.preproc);
    fs::permissions(d / "preproc.cfg", r.mode);
    Outcome imp = run_binary(d, "fine dem.tif --update-config");
    EXPECT_EQ(imp.status, 2);
    // No key lines either: printing them would suggest that the import took place.
    EXPECT_EQ(imp.out, "");
    EXPECT_NE(imp.err.find(r.why), std::string::npos) << imp.err;
    EXPECT_EQ(read_file(d / "topography/roug.dat"), "1 2 3\n");
    EXPECT_EQ(read_file(d / "preproc.cfg"), r.preproc);
    // Neither the text nor the mode may change; a file made writable for the attempt would show
    // here.
    EXPECT_EQ(fs::status(d / "preproc.cfg").permissions() & fs::perms::mask, r.mode);
    std::size_t entries = 0;
    // Adds 1 for each entry that is not a directory, hidden names included.
    for (const auto& e : fs::directory_iterator(d / "topography")) entries += !e.is_directory();
    EXPECT_EQ(entries, 1u);  // roug.dat alone: no temporary left
  }
}

// A pid that no process has: a child that has ended and been waited for.
pid_t ended_pid() {
  const pid_t child = ::fork();
  // _exit leaves without running the test program's exit handlers or flushing its buffers a second
  // time.
  if (child == 0) ::_exit(0);
  int status = 0;
  ::waitpid(child, &status, 0);
  return child;
}

// Temporaries of imports that were ended are removed by the next import and by surfgen.
TEST(RunImport, StaleTemporariesOfEndedImportsRemoved) {
  ScratchDir dir;
  const fs::path d = dir.path();
  put_probe_case(d);
  RasterSpec fixture;
  // 300 m square about the case's centre, so it covers the footprint and the margin with room to
  // spare.
  fixture.width = fixture.height = 30;
  fixture.west = 500000.0 - 150.0;
  fixture.north = 4100000.0 + 150.0;
  ASSERT_TRUE(write_raster((d / "dem.tif").string(), fixture));
  fs::create_directory(d / "topography");
  const std::string dead = std::to_string(ended_pid());
  // The parent of the test process serves as a process that is still running while the import
  // looks.
  const std::string alive = std::to_string(::getppid());
  // The temporaries' name pattern: a dot, the target's name, the pid of the writer, six characters
  // and .tmp. The pid is what tells a stale one from one in use.
  const fs::path stale_roug = d / "topography" / (".roug.dat." + dead + ".a1B2c3.tmp");
  const fs::path stale_cfg = d / (".preproc.cfg." + dead + ".x9Y8z7.tmp");
  const fs::path running = d / "topography" / (".topo.wrf." + alive + ".q1W2e3.tmp");
  for (const fs::path& p : {stale_roug, stale_cfg, running}) put(p, "partial");
  Outcome imp = run_binary(d, "fine dem.tif --update-config");
  ASSERT_EQ(imp.status, 0) << imp.err;
  EXPECT_FALSE(fs::exists(stale_roug));
  EXPECT_FALSE(fs::exists(stale_cfg));
  // It belongs to a running process, so it must stay although its name matches a target the import
  // cleans up.
  EXPECT_TRUE(fs::exists(running));

  // surfgen clears topography/ of them too.
  const fs::path stale_wrf = d / "topography" / (".topo.wrf." + dead + ".r4T5y6.tmp");
  // Put there after the import, which would have removed it, so that surfgen itself has to.
  put(stale_wrf, "partial");
  e2e::CaseRun run = e2e::run_in(SURFGEN_BINARY, d);
  EXPECT_EQ(run.exit_status, 0) << run.err;
  EXPECT_FALSE(fs::exists(stale_wrf));
  EXPECT_TRUE(fs::exists(running));
}

// SIGTERM while the terrain file is written: the importer ends by the signal and leaves no
// temporary, and the earlier file as it was.
TEST(RunImport, InterruptedWriteLeavesNoTemporary) {
  ScratchDir dir;
  const fs::path d = dir.path();
  RasterSpec big;
  big.width = big.height = 3000;  // 9 million records, a few hundred MB of text
  // With no nodata and heights that need many digits, the file is long enough to be caught half
  // written.
  big.has_nodata = false;
  big.value = [](int c, int r, int) { return 100.0 + 0.001 * c + 0.0001 * r; };
  ASSERT_TRUE(write_raster((d / "big.tif").string(), big));
  fs::create_directory(d / "topography");
  put(d / "topography/roug.dat", "1 2 3\n");
  for (int sig : {SIGTERM, SIGINT, SIGHUP}) {
    SCOPED_TRACE(sig);
    const pid_t child = ::fork();
    if (child == 0) {
      // The child becomes the importer by exec, with no shell between, so the pid signalled below
      // is the importer's own. 127 marks a failed start.
      if (::chdir(d.c_str()) != 0) ::_exit(127);
      const int null = ::open("/dev/null", O_WRONLY);
      ::dup2(null, 1);
      ::dup2(null, 2);
      ::execl(SURFGEN_IMPORT_BINARY, SURFGEN_IMPORT_BINARY, "fine", "big.tif", nullptr);
      ::_exit(127);
    }
    // Wait until the temporary has some of its records, then interrupt.
    bool writing = false;
    // Waits at most 3000 times 10 ms, about 30 seconds.
    for (int k = 0; k < 3000 && !writing; ++k) {
      for (const auto& e : fs::directory_iterator(d / "topography")) {
        std::error_code ec;
        if (e.path().filename().string().rfind(".roug.dat.", 0) == 0 &&
            fs::file_size(e.path(), ec) > 1000000)
          writing = true;
      }
      if (!writing) ::usleep(10000);
    }
    // Without this a signal sent too early, or to an importer that had failed to start, could pass
    // for a clean interruption.
    ASSERT_TRUE(writing);
    ::kill(child, sig);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    // It must die of the signal and not exit with a status, so that a calling shell or script can
    // see the interruption.
    ASSERT_TRUE(WIFSIGNALED(status)) << status;
    EXPECT_EQ(WTERMSIG(status), sig);
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(d / "topography"))
      names.push_back(e.path().filename().string());
    EXPECT_EQ(names, std::vector<std::string>{"roug.dat"});
    // The old file is untouched, since the records go to the temporary until it is whole.
    EXPECT_EQ(read_file(d / "topography/roug.dat"), "1 2 3\n");
  }
}

// Memory refused is the stop surfgen gives (exit 1, its report), not an I/O failure, and the
// case is left as it was.
TEST(RunImport, RefusedMemoryEndsAsInSurfgen) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "AddressSanitizer needs more address space than the limit leaves";
#endif
  ScratchDir dir;
  const fs::path d = dir.path();
  // 40000 x 40000 cells stored sparse (a few kB on disk), 6.4 GB as heights.
  GDALAllRegister();
  GDALDriver* gtiff = GetGDALDriverManager()->GetDriverByName("GTiff");
  ASSERT_NE(gtiff, nullptr);
  char** options = CSLSetNameValue(nullptr, "SPARSE_OK", "TRUE");
  options = CSLSetNameValue(options, "TILED", "YES");
  GDALDataset* ds = gtiff->Create((d / "huge.tif").c_str(), 40000, 40000, 1, GDT_Float32, options);
  CSLDestroy(options);
  ASSERT_NE(ds, nullptr);
  // Cells of 1 m from the north-west corner at 500000, 4100000; the negative last value makes rows
  // run south.
  double gt[6] = {500000.0, 1.0, 0.0, 4100000.0, 0.0, -1.0};
  ds->SetGeoTransform(gt);
  OGRSpatialReference utm;
  utm.importFromEPSG(32633);
  ds->SetSpatialRef(&utm);
  // Closing writes the file out, so it has to come before the importer opens it.
  GDALClose(ds);
  fs::create_directory(d / "topography");
  put(d / "topography/roug.dat", "1 2 3\n");

  // ulimit -v counts in kB: about 2 GB, well below the 6.4 GB needed. It applies to this shell and
  // the importer it starts, not to the test process.
  const std::string cmd = "cd '" + d.string() +
                          "' && ulimit -v 2000000 && '" SURFGEN_IMPORT_BINARY
                          "' fine huge.tif >.out 2>.err </dev/null";
  const int rc = std::system(cmd.c_str());
  EXPECT_EQ(WIFEXITED(rc) ? WEXITSTATUS(rc) : -1, 1);
  // No key lines: the import stopped before it had a grid to describe.
  EXPECT_EQ(read_file(d / ".out"), "");
  const std::string err = read_file(d / ".err");
  const std::string report =
      "surfgen-import: Operating system error: Cannot allocate memory\n"
      "Allocation would exceed memory limit\n";
  // Only the end is compared, as the note about the absent preproc.cfg comes before it.
  EXPECT_TRUE(err.ends_with(report)) << err;
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(d / "topography"))
    names.push_back(e.path().filename().string());
  // Neither a temporary nor a topo.wrf may appear, and the earlier roug.dat must still be there.
  EXPECT_EQ(names, std::vector<std::string>{"roug.dat"});
  EXPECT_EQ(read_file(d / "topography/roug.dat"), "1 2 3\n");
}

// An aligned case with an earlier terrain file, imported with --update-config.
struct UpdateCase {
  ScratchDir dir;
  fs::path d = dir.path();
  std::string preproc =
      "nir = 1\nnjr = 1\ncofx = 10\ncofy = 10\nxmin = -45\nxmax = 45\nymin = -35\n"
      "ymax = 25\nalfalayer = 0\nnpassfilter = 1\nrot = 270\nxcentre = 1000\nycentre = 2000\n";
  UpdateCase() {
    fs::create_directories(d / "topography");
    fs::create_directory(d / "tecplot");
    put(d / "korvel.cfg", "nig = 11\nnjg = 8\nibcs = 0\n");
    put(d / "preproc.cfg", preproc);
    put(d / "topography/roug.dat", "1 2 3\n");
    RasterSpec fixture;
    fixture.width = fixture.height = 20;
    fixture.west = 900.0;
    fixture.north = 2100.0;
    EXPECT_TRUE(write_raster((d / "dem.asc").string(), fixture));
  }
  e2e::CaseRun import(const std::string& faults, const std::string& raster = "dem.asc") const {
    e2e::RunOptions o;
    o.args = {"fine", raster, "--update-config"};
    const char* asan = std::getenv("ASAN_OPTIONS");
    if (!faults.empty()) {
      o.env = {{"LD_PRELOAD", SURFGEN_FAULT_SHIM},
               {"SURFGEN_FAULTS", faults},
               {"ASAN_OPTIONS", std::string(asan ? asan : "") + ":verify_asan_link_order=0"}};
    }
    return e2e::run_in(SURFGEN_IMPORT_BINARY, d, o);
  }
  // Every entry of the case and of topography/ (folders too), by name.
  std::string entries() const {
    std::string names;
    for (const fs::path& f : {d, d / "topography"}) {
      std::vector<std::string> list;
      for (const auto& e : fs::directory_iterator(f)) list.push_back(e.path().filename());
      std::sort(list.begin(), list.end());
      for (const std::string& n : list) names += n + " ";
    }
    return names;
  }
  void expect_earlier() const {
    EXPECT_EQ(read_file(d / "topography/roug.dat"), "1 2 3\n");
    EXPECT_EQ(read_file(d / "preproc.cfg"), preproc);
    EXPECT_EQ(entries(), "dem.asc korvel.cfg preproc.cfg tecplot topography roug.dat ");
  }
};

// Faults at each step of the importer's commit of the terrain file and preproc.cfg: exit 0 means
// both are new, any other ending both as they were, or, after a kill or a refused undo, put
// back by the next run before it reads anything; nothing else is left.
TEST(ImportCommit, BothFilesNewOrBothAsTheyWere) {
  std::string new_roug, new_preproc;
  {
    UpdateCase clean;
    const e2e::CaseRun run = clean.import("");
    ASSERT_EQ(run.exit_status, 0) << run.err;
    new_roug = read_file(clean.d / "topography/roug.dat");
    new_preproc = read_file(clean.d / "preproc.cfg");
    ASSERT_NE(new_preproc, clean.preproc);
  }
  struct Row {
    const char* faults;
    int exit_status;  // -1: ended by signal
    int signal;
    const char* report;  // in stderr, or nullptr
    bool put_back_later;
  };
  const Row rows[] = {
      // Signals between the renames and after them are dropped: the commit decides.
      {"term_after_rename=1", 0, 0, nullptr, false},
      {"term_after_rename=2", 0, 0, nullptr, false},
      {"term_at_kept_unlink", 0, 0, nullptr, false},
      // Before the commit, a signal removes the pending files.
      {"term_at_open=1", -1, SIGTERM, nullptr, false},
      {"term_at_open=2", -1, SIGTERM, nullptr, false},
      {"term_after_link", -1, SIGTERM, nullptr, false},
      // preproc.cfg cannot be replaced: the terrain file is put back from its kept copy.
      {"refuse_rename=2", 2, 0, "preproc.cfg: cannot replace: Permission denied", false},
      {"refuse_rename=1", 2, 0, "roug.dat: cannot replace: Permission denied", false},
      {"refuse_link,refuse_rename=2", 2, 0, "preproc.cfg: cannot replace: Permission denied",
       false},
      // The undo refused too: a mixed report, and the next run puts the terrain file back.
      {"refuse_rename_from=2", 2, 0, "The files are mixed: ", true},
      // Killed before, between and after the renames.
      {"kill_after_rename=0", -1, SIGKILL, nullptr, true},
      {"kill_after_rename=1", -1, SIGKILL, nullptr, true},
      {"kill_after_rename=2", -1, SIGKILL, nullptr, true},
      // The keys cannot be printed: both files come back.
      {"refuse_stdout=nir", 2, 0, "surfgen-import: standard output: write failed", false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.faults);
    UpdateCase c;
    const e2e::CaseRun run = c.import(row.faults);
    EXPECT_EQ(run.exit_status, row.exit_status) << run.err;
    EXPECT_EQ(run.signal, row.signal);
    if (row.report != nullptr) {
      EXPECT_NE(run.err.find(row.report), std::string::npos) << run.err;
    }
    if (row.exit_status == 0) {
      EXPECT_TRUE(read_file(c.d / "topography/roug.dat") == new_roug);
      EXPECT_EQ(read_file(c.d / "preproc.cfg"), new_preproc);
      EXPECT_EQ(c.entries(), "dem.asc korvel.cfg preproc.cfg tecplot topography roug.dat ");
      continue;
    }
    if (row.put_back_later) {
      const e2e::CaseRun next = c.import("", "missing.asc");
      EXPECT_EQ(next.exit_status, 2);
      EXPECT_NE(next.err.find("surfgen-import: note: put back the files process "),
                std::string::npos)
          << next.err;
    }
    c.expect_earlier();
  }
}

// preproc.cfg reaches the disk before it replaces the earlier one, and the record naming the
// kept copies before the first rename.
TEST(ImportCommit, ContentSyncedBeforeTheRenames) {
  UpdateCase c;
  const fs::path log = c.dir.path().parent_path() / (c.d.filename().string() + ".calls");
  const e2e::CaseRun run = c.import("log=" + log.string());
  ASSERT_EQ(run.exit_status, 0) << run.err;
  std::vector<std::string> calls;
  {
    std::istringstream in(read_file(log));
    for (std::string line; std::getline(in, line);) calls.push_back(line);
  }
  fs::remove(log);
  auto first = [&](const std::string& prefix, const std::string& within) {
    for (std::size_t k = 0; k < calls.size(); ++k) {
      if (calls[k].rfind(prefix, 0) == 0 && calls[k].find(within) != std::string::npos) return k;
    }
    return calls.size();
  };
  const std::size_t first_rename = first("rename ", "");
  const std::size_t cfg_rename = first("rename ", ".preproc.cfg.");
  std::string all;
  for (const std::string& line : calls) all += line + "\n";
  ASSERT_LT(cfg_rename, calls.size()) << all;
  EXPECT_LT(first("fsync ", "/.preproc.cfg."), cfg_rename);
  EXPECT_LT(first("fsync ", "/.surfgen-commit."), first_rename);
  EXPECT_TRUE(calls[cfg_rename].ends_with(" preproc.cfg")) << all;
}

}  // namespace
}  // namespace surfgen::import

namespace surfgen::import {
namespace {

// The topography/ entries and bytes, to show that a refused import changed nothing.
std::string topography_state(const fs::path& d) {
  std::string t;
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(d / "topography"))
    names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  for (const std::string& n : names) t += n + "=" + read_file(d / "topography" / n) + ";";
  return t + "preproc.cfg=" + read_file(d / "preproc.cfg");
}

// A grid that cannot fit is refused before GDAL is asked for it, whatever the thread count and
// whether or not an address-space limit is set: the allocation report, exit 1, nothing changed,
// and no time spent (the run is killed after 10 s).
TEST(RunImport, AGridThatCannotFitIsRefusedBeforeItIsAsked) {
  const fs::path example = fs::path(SURFGEN_EXAMPLES) / "jacksboro";
  ScratchDir dir;
  const fs::path d = dir.path();
  for (const char* name : {"jacksboro_dem.tif", "korvel.cfg", "preproc.cfg"})
    fs::copy_file(example / name, d / name);
  fs::create_directory(d / "topography");
  put(d / "topography/roug.dat", "1 2 3\n");
  const std::string before = topography_state(d);
  const std::string report =
      "surfgen-import: Operating system error: Cannot allocate memory\n"
      "Allocation would exceed memory limit\n";
  // --res 0.1 (a typo for 10): 4.5e9 nodes over the footprint, 54 GB as the warp holds them.
  // 1e9 and 6e4 KiB address-space limits leave room for GDAL but not for those grids.
  const char* const limits[] = {"", "ulimit -v 4000000 && ", "ulimit -v 600000 && "};
  for (const char* limit : limits) {
    for (const char* threads : {"1", "16"}) {
#if defined(__SANITIZE_ADDRESS__)
      if (*limit != '\0') continue;  // the sanitizer's shadow does not fit a limit
#endif
      SCOPED_TRACE(std::string(limit) + threads + " threads");
      const std::string cmd = "cd '" + d.string() + "' && " + limit + "SURFGEN_THREADS=" + threads +
                              " timeout 10 '" SURFGEN_IMPORT_BINARY
                              "' fine jacksboro_dem.tif --res 0.1 --update-config >.out 2>.err "
                              "</dev/null";
      const int rc = std::system(cmd.c_str());
      EXPECT_EQ(WIFEXITED(rc) ? WEXITSTATUS(rc) : -1, 1);
      EXPECT_EQ(read_file(d / ".out"), "");
      EXPECT_EQ(read_file(d / ".err"), report);
      fs::remove(d / ".out");
      fs::remove(d / ".err");
      EXPECT_EQ(topography_state(d), before);
    }
  }
}

// Under address-space limits from too little to enough (GDAL itself loads under 200 MiB), on
// one thread and on 16: the import either writes the bytes of an unlimited one or stops with
// the allocation report and changes nothing, and the answer at a limit is the same for both
// counts.
TEST(RunImport, EveryLimitGivesTheWholeImportOrTheAllocationStop) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "the sanitizer's shadow does not fit an address-space limit";
#endif
  const fs::path example = fs::path(SURFGEN_EXAMPLES) / "jacksboro";
  ScratchDir dir;
  const fs::path d = dir.path();
  for (const char* name : {"jacksboro_dem.tif", "korvel.cfg", "preproc.cfg"})
    fs::copy_file(example / name, d / name);
  fs::create_directory(d / "topography");
  const std::string args = "fine jacksboro_dem.tif --res 4";
  const Outcome whole = run_binary(d, args);
  ASSERT_EQ(whole.status, 0) << whole.err;
  const std::string written = read_file(d / "topography/roug.dat");
  put(d / "topography/roug.dat", "1 2 3\n");
  int finished = 0, stopped = 0;
  for (int mib = 200; mib <= 800; mib += 100) {
    int first = -1;
    for (const char* threads : {"1", "16"}) {
      SCOPED_TRACE(std::to_string(mib) + " MiB, " + threads + " threads");
      const std::string cmd = "cd '" + d.string() + "' && ulimit -v " + std::to_string(mib * 1024) +
                              " && SURFGEN_THREADS=" + threads + " '" SURFGEN_IMPORT_BINARY "' " +
                              args + " >.out 2>.err </dev/null";
      const int rc = std::system(cmd.c_str());
      Outcome run;
      run.status = WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
      run.err = read_file(d / ".err");
      if (first < 0) first = run.status;
      EXPECT_EQ(run.status, first) << "not the answer of one thread";
      if (run.status == 0) {
        ++finished;
        EXPECT_EQ(read_file(d / "topography/roug.dat"), written);
        put(d / "topography/roug.dat", "1 2 3\n");
      } else {
        ++stopped;
        EXPECT_EQ(run.status, 1) << run.err;
        EXPECT_TRUE(
            run.err.ends_with("surfgen-import: Operating system error: Cannot allocate "
                              "memory\nAllocation would exceed memory limit\n"))
            << run.err;
        EXPECT_EQ(read_file(d / "topography/roug.dat"), "1 2 3\n");
      }
    }
  }
  EXPECT_GT(finished, 0);
  EXPECT_GT(stopped, 0);
}

// Rasters GDAL could only wait on, or that it reads by searching: refused or read once, at
// once (each run is killed after 20 s, where the search took minutes).
TEST(RunImport, RastersThatCannotBeReadByWindowAreReadOnceOrRefused) {
  ScratchDir dir;
  const fs::path d = dir.path();
  ASSERT_EQ(::mkfifo((d / "dem.fifo").c_str(), 0644), 0);
  // An ESRI ASCII grid of 1500 x 1500 cells cut off after 300 rows, and the same grid whole;
  // the case lies in its southern half.
  RasterSpec grid;
  grid.driver = "AAIGrid";
  grid.width = grid.height = 1500;
  grid.west = 500000.0;
  grid.north = 4115000.0;
  grid.has_nodata = false;
  grid.value = [](int c, int r, int) { return 100.0 + 0.5 * c + 0.25 * r; };
  ASSERT_TRUE(write_raster((d / "whole.asc").string(), grid));
  const std::string text = read_file(d / "whole.asc");
  std::size_t cut = 0;
  for (int line = 0; line < 6 + 300; ++line) cut = text.find('\n', cut) + 1;
  put(d / "cut.asc", text.substr(0, cut + 100));
  fs::copy_file(d / "whole.prj", d / "cut.prj");
  put(d / "korvel.cfg", "nig = 41\nnjg = 41\nibcs = 0\n");
  put(d / "preproc.cfg",
      "nir = 1\nnjr = 1\ncofx = 50\ncofy = 50\nxmin = -1000\nxmax = 1000\nymin = -1000\n"
      "ymax = 1000\nalfalayer = 0\nnpassfilter = 1\nrot = 30\nxcentre = 507500\n"
      "ycentre = 4103000\n");
  fs::create_directory(d / "topography");
  put(d / "topography/roug.dat", "1 2 3\n");
  const std::string before = topography_state(d);
  const struct {
    const char* args;
    const char* says;  // nullptr: imported
  } cases[] = {
      {"fine dem.fifo", "surfgen-import: dem.fifo: cannot open as a raster: a FIFO"},
      {"fine NETCDF:\\\"dem.fifo\\\":HGT",
       "surfgen-import: NETCDF:\"dem.fifo\":HGT: cannot open as a raster: a FIFO"},
      {"fine cut.asc", "surfgen-import: cut.asc: cannot read: "},
      {"fine cut.asc --fill-nodata", "surfgen-import: cut.asc: cannot read: "},
      {"meso cut.asc --res 100 --resampling average", "surfgen-import: cut.asc: cannot read: "},
      {"fine cut.asc --res 20", "surfgen-import: cut.asc: cannot read: "},
      {"fine whole.asc", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args);
    const std::string cmd = "cd '" + d.string() + "' && timeout 20 '" SURFGEN_IMPORT_BINARY "' " +
                            c.args + " >.out 2>.err </dev/null";
    const int rc = std::system(cmd.c_str());
    const int status = WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
    const std::string err = read_file(d / ".err");
    if (c.says == nullptr) {
      EXPECT_EQ(status, 0) << err;
      EXPECT_EQ(read_file(d / ".out"), "nir = 280\nnjr = 280\n");
      continue;
    }
    EXPECT_EQ(status, 2) << err;
    EXPECT_EQ(err.find(c.says), 0u) << err;
    EXPECT_EQ(err.find('\n'), err.size() - 1) << err;
    EXPECT_EQ(topography_state(d), before);
  }
}

}  // namespace
}  // namespace surfgen::import
