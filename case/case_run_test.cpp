#include "case/case_run.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <set>
#include <sstream>

#include "case/dem_fixtures.h"
#include "case_runner.h"

namespace surfgen::casegen {
namespace {

namespace fs = std::filesystem;
using e2e::read_file;
using e2e::ScratchDir;
using testing::Dem;
using testing::transform_point;
using testing::write_dem;

e2e::CaseRun run_case_binary(const fs::path& dir, const std::vector<std::string>& args) {
  e2e::RunOptions o;
  o.args = args;
  return e2e::run_in(SURFGEN_CASE_BINARY, dir, o);
}

// The value of key in a keyword file the program wrote ("key = value" lines).
double key_value(const std::string& text, const std::string& key) {
  const std::string at = "\n" + key + " = ";
  const std::size_t p = text.find(at);
  if (p == std::string::npos) return NAN;
  const char* first = text.data() + p + at.size();
  double v = NAN;
  std::from_chars(first, text.data() + text.size(), v);
  return v;
}

// Each "  key = value" line printed under "FILE:" stands as "key = value" in that file.
void expect_printed_keys_written(const std::string& out, const fs::path& dir) {
  std::istringstream lines(out);
  std::string file;
  int seen = 0;
  for (std::string line; std::getline(lines, line);) {
    if (line == "korvel.cfg:" || line == "preproc.cfg:") {
      file = line.substr(0, line.size() - 1);
    } else if (line == "next:") {
      file.clear();
    } else if (!file.empty() && line.rfind("  ", 0) == 0) {
      const std::string text = "\n" + read_file(dir / file);
      EXPECT_NE(text.find("\n" + line.substr(2) + "\n"), std::string::npos)
          << file << " lacks " << line;
      ++seen;
    }
  }
  EXPECT_GE(seen, 16) << out;  // 16 keys with ibcs = 0, 20 with 1
}

// surfgen runs the case with exit status 0 and no node outside the terrain.
void expect_runs(const fs::path& dir) {
  const e2e::CaseRun run = e2e::run_in(SURFGEN_BINARY, dir);
  EXPECT_EQ(run.exit_status, 0) << run.out << run.err;
  EXPECT_EQ(run.out.find("error, point"), std::string::npos) << run.out;
  EXPECT_NE(run.out.find("-----Done-----"), std::string::npos) << run.out;
}

// A 3 arc-second raster in longitude and latitude around (-84.2, 36.6), with nodata cells
// inside the grid and along its northern row.
Dem lonlat_dem() {
  Dem d;
  d.west = -84.3;
  d.north = 36.7;
  d.cell_x = d.cell_y = 1.0 / 1200.0;
  d.value = [base = d.value](int c, int r) {
    if (r == 0 || (c >= 118 && c <= 120 && r >= 118 && r <= 120)) return -9999.0;
    return base(c, r);
  };
  return d;
}

TEST(SurfgenCase, LonLatRasterWithNodataRunsWithTheCentreInItsUtmZone) {
  for (const char* ibcs : {"1", "0"}) {
    ScratchDir scratch;
    ASSERT_TRUE(write_dem((scratch.path() / "dem.tif").string(), lonlat_dem()));
    const e2e::CaseRun made =
        run_case_binary(scratch.path(), {"case", "--dem", "dem.tif", "--centre", "-84.2", "36.6",
                                         "--half-width", "3000", "--rot", "20", "--ibcs", ibcs});
    ASSERT_EQ(made.exit_status, 0) << made.out << made.err;
    EXPECT_EQ(made.err, "");
    const fs::path dir = scratch.path() / "case";
    EXPECT_NE(made.out.find("WGS 84 / UTM zone 16N"), std::string::npos) << made.out;
    EXPECT_NE(made.out.find("nodes over the grid are nodata"), std::string::npos) << made.out;
    EXPECT_NE(made.out.find("next:\n  surfgen case\n  surfgen-view case\n"), std::string::npos);
    expect_printed_keys_written(made.out, dir);
    EXPECT_TRUE(fs::is_directory(dir / "tecplot"));
    EXPECT_EQ(fs::exists(dir / "topography/topo.wrf"), ibcs[0] == '1');
    double x = -84.2, y = 36.6;
    ASSERT_TRUE(transform_point("EPSG:4326", "EPSG:32616", x, y));
    const std::string preproc = read_file(dir / "preproc.cfg");
    EXPECT_NEAR(key_value(preproc, "xcentre"), x, 1.0);
    EXPECT_NEAR(key_value(preproc, "ycentre"), y, 1.0);
    EXPECT_EQ(key_value(preproc, "rot"), 20.0);
    EXPECT_EQ(key_value(preproc, "alfalayer"), 600.0);
    expect_runs(dir);
    // Nothing left beside the case.
    EXPECT_EQ(std::distance(fs::directory_iterator(scratch.path()), fs::directory_iterator()), 2);
  }
}

// A raster in UTM zone 33N, 30 m cells: its own frame, the centre given either way.
Dem projected_dem() {
  Dem d;
  d.width = d.height = 300;
  d.west = 500000.0;
  d.north = 4100000.0;
  d.cell_x = d.cell_y = 30.0;
  d.srs = "EPSG:32633";
  return d;
}

TEST(SurfgenCase, ProjectedRasterKeepsItsFrame) {
  double lon = 504517.0, lat = 4095483.0;
  ASSERT_TRUE(transform_point("EPSG:32633", "EPSG:4326", lon, lat));
  char lon_text[32] = {}, lat_text[32] = {};
  *std::to_chars(lon_text, lon_text + sizeof lon_text - 1, lon).ptr = '\0';
  *std::to_chars(lat_text, lat_text + sizeof lat_text - 1, lat).ptr = '\0';
  const struct {
    std::vector<std::string> args;
    double cell;
  } cases[] = {
      {{"--centre-xy", "504517", "4095483", "--half-width", "2000", "--ibcs", "0"}, 30.0},
      {{"--centre", lon_text, lat_text, "--extent", "-1500", "2500", "-2000", "1000", "--rot",
        "300"},
       30.0},
      {{"--centre-xy", "504517", "4095483", "--half-width", "3000", "--nodes", "61x41", "--cell",
        "45", "--meso-res", "500", "--alfalayer", "250"},
       45.0},
  };
  for (const auto& c : cases) {
    ScratchDir scratch;
    ASSERT_TRUE(write_dem((scratch.path() / "dem.tif").string(), projected_dem()));
    std::vector<std::string> args = {"case", "--dem", "dem.tif"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    const e2e::CaseRun made = run_case_binary(scratch.path(), args);
    ASSERT_EQ(made.exit_status, 0) << made.out << made.err;
    const fs::path dir = scratch.path() / "case";
    EXPECT_NE(made.out.find("in WGS 84 / UTM zone 33N\n"), std::string::npos) << made.out;
    EXPECT_NE(made.out.find("(the raster's own cells)"), std::string::npos) << made.out;
    expect_printed_keys_written(made.out, dir);
    const std::string preproc = read_file(dir / "preproc.cfg");
    EXPECT_NEAR(key_value(preproc, "xcentre"), 504517.0, 1.0);
    EXPECT_NEAR(key_value(preproc, "ycentre"), 4095483.0, 1.0);
    EXPECT_EQ(key_value(preproc, "cofx"), c.cell);
    expect_runs(dir);
  }
  // The chosen nodes are the ones asked for.
  ScratchDir scratch;
  ASSERT_TRUE(write_dem((scratch.path() / "dem.tif").string(), projected_dem()));
  const e2e::CaseRun made =
      run_case_binary(scratch.path(), {"c", "--dem", "dem.tif", "--centre-xy", "504517", "4095483",
                                       "--half-width", "3000", "--nodes", "61x41"});
  ASSERT_EQ(made.exit_status, 0) << made.err;
  const std::string korvel = read_file(scratch.path() / "c/korvel.cfg");
  EXPECT_EQ(key_value(korvel, "nig"), 61.0);
  EXPECT_EQ(key_value(korvel, "njg"), 41.0);
}

// Every entry under dir (folders too), by relative name, in order.
std::string tree(const fs::path& dir) {
  std::set<std::string> names;
  for (auto it = fs::recursive_directory_iterator(dir); it != fs::end(it); ++it)
    names.insert(fs::relative(it->path(), dir).string());
  std::string t;
  for (const std::string& n : names) t += n + " ";
  return t;
}

struct Before {
  e2e::Snapshot files;
  std::string entries;
};
Before before_run(const fs::path& dir) { return {e2e::snapshot(dir), tree(dir)}; }

// A refusal: exit status 2, one line naming the program, and nothing left where it ran.
void expect_refused(const e2e::CaseRun& run, const fs::path& scratch, const Before& before,
                    const std::string& says) {
  EXPECT_EQ(run.exit_status, 2) << run.out << run.err;
  EXPECT_EQ(run.out, "");
  EXPECT_EQ(run.err.rfind("surfgen-case: ", 0), 0u) << run.err;
  EXPECT_NE(run.err.find(says), std::string::npos) << run.err;
  // The same files with the same bytes, and no other entry (a folder) anywhere.
  EXPECT_TRUE(e2e::snapshot(scratch) == before.files);
  EXPECT_EQ(tree(scratch), before.entries) << run.err;
}

TEST(SurfgenCase, APlaceTheRasterCannotHoldIsRefusedWithWhereTheRasterIs) {
  const struct {
    std::vector<std::string> args;
    const char* says;
  } cases[] = {
      // Off the raster altogether, and a grid that reaches past its edges.
      {{"--centre", "-80", "36.6", "--half-width", "3000"},
       "and reaches past the raster's east edge;"},
      {{"--centre", "-84.2", "36.6", "--half-width", "12000"},
       "past the raster's west, east, south, north edges;"},
      {{"--centre", "-84.2", "36.6", "--half-width", "3000", "--ibcs", "0", "--extent", "-3000",
        "9500", "-3000", "3000"},
       ") and reaches past the raster's east edge;"},
  };
  for (const auto& c : cases) {
    ScratchDir scratch;
    ASSERT_TRUE(write_dem((scratch.path() / "dem.tif").string(), lonlat_dem()));
    const Before before = before_run(scratch.path());
    std::vector<std::string> args = {"case", "--dem", "dem.tif"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    if (std::find(args.begin(), args.end(), "--extent") != args.end()) {
      // --extent replaces --half-width.
      args.erase(std::find(args.begin(), args.end(), "--half-width"),
                 std::find(args.begin(), args.end(), "--half-width") + 2);
    }
    const e2e::CaseRun run = run_case_binary(scratch.path(), args);
    expect_refused(run, scratch.path(), before, c.says);
    EXPECT_FALSE(fs::exists(scratch.path() / "case"));
    // Where the raster is, in the frame and in longitude and latitude.
    EXPECT_NE(run.err.find("dem.tif: does not cover the case"), std::string::npos) << run.err;
    EXPECT_NE(run.err.find("in the case frame (WGS 84 / UTM zone 1"), std::string::npos);
    EXPECT_NE(run.err.find("longitude -84.3 .. -84.1"), std::string::npos) << run.err;
    EXPECT_NE(run.err.find("latitude 36.5 .. 36.7 (WGS 84)"), std::string::npos) << run.err;
  }
}

TEST(SurfgenCase, AnExistingCaseIsLeftAloneUnlessForced) {
  ScratchDir scratch;
  ASSERT_TRUE(write_dem((scratch.path() / "dem.tif").string(), projected_dem()));
  fs::create_directory(scratch.path() / "case");
  std::ofstream(scratch.path() / "case/korvel.cfg") << "nig = 3\n";
  const std::vector<std::string> args = {"case",   "--dem",   "dem.tif",      "--centre-xy",
                                         "504517", "4095483", "--half-width", "2000"};
  const Before before = before_run(scratch.path());
  expect_refused(run_case_binary(scratch.path(), args), scratch.path(), before,
                 "case: exists and is not empty; give a new directory, or --force");

  std::vector<std::string> forced = args;
  forced.push_back("--force");
  const e2e::CaseRun run = run_case_binary(scratch.path(), forced);
  ASSERT_EQ(run.exit_status, 0) << run.err;
  EXPECT_NE(read_file(scratch.path() / "case/korvel.cfg"), "nig = 3\n");
  expect_runs(scratch.path() / "case");
  std::size_t entries = 0;
  for (auto it = fs::directory_iterator(scratch.path() / "case"); it != fs::end(it); ++it)
    ++entries;
  EXPECT_EQ(entries, 4u);  // the two keyword files, topography/ and tecplot/: nothing staged

  // An empty folder takes the case; a file of that name is refused.
  fs::create_directory(scratch.path() / "empty");
  std::vector<std::string> into = args;
  into[0] = "empty";
  EXPECT_EQ(run_case_binary(scratch.path(), into).exit_status, 0);
  expect_runs(scratch.path() / "empty");
  std::ofstream(scratch.path() / "file") << "x";
  into[0] = "file";
  const Before with_file = before_run(scratch.path());
  expect_refused(run_case_binary(scratch.path(), into), scratch.path(), with_file,
                 "file: exists and is not a directory");
}

TEST(SurfgenCase, RasterAndFrameRefusals) {
  ScratchDir scratch;
  ASSERT_TRUE(write_dem((scratch.path() / "dem.tif").string(), lonlat_dem()));
  Dem feet = projected_dem();
  feet.srs = "EPSG:2277";  // Texas central, US survey feet
  feet.west = 2000000.0;
  feet.north = 10000000.0;
  ASSERT_TRUE(write_dem((scratch.path() / "feet.tif").string(), feet));
  std::ofstream(scratch.path() / "text.tif") << "not a raster\n";
  const Before before = before_run(scratch.path());
  const struct {
    std::vector<std::string> args;
    const char* says;
  } cases[] = {
      {{"--dem", "missing.tif", "--centre", "-84.2", "36.6"},
       "missing.tif: cannot open as a raster"},
      {{"--dem", "text.tif", "--centre", "-84.2", "36.6"}, "text.tif: cannot open as a raster"},
      {{"--dem", "no\x1b[2Jh\xc3\xa9re.tif", "--centre", "-84.2", "36.6"},
       "no\\x1b[2Jh\\xc3\\xa9re.tif: cannot open as a raster"},
      {{"--dem", "dem.tif", "--centre-xy", "1", "2"}, "give the centre as --centre LON LAT"},
      {{"--dem", "dem.tif", "--centre", "-84.2", "36.6", "--t-srs", "EPSG:4326"}, "not projected"},
      {{"--dem", "dem.tif", "--centre", "-84.2", "36.6", "--t-srs", "nonsense"},
       "--t-srs nonsense is not a frame GDAL knows"},
      {{"--dem", "feet.tif", "--centre-xy", "2004500", "9995500"}, "not metres"},
      {{"--dem", "dem.tif", "--centre", "-84.2", "36.6", "--cell", "7000"},
       "give a narrower --cell"},
      {{"--dem", "dem.tif", "--centre", "-84.2", "36.6", "--nodes", "7x41"},
       "--nodes 7x41: surfgen would refuse the grid: Invalid run parameters"},
  };
  for (const auto& c : cases) {
    std::vector<std::string> args = {"case", "--half-width", "3000"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    expect_refused(run_case_binary(scratch.path(), args), scratch.path(), before, c.says);
  }
}

// surfgen-case with faults injected (tests/e2e/fault_shim.cpp).
e2e::CaseRun run_case_with_faults(const fs::path& dir, const std::vector<std::string>& args,
                                  const std::string& faults) {
  e2e::RunOptions o;
  o.args = args;
  const char* asan = std::getenv("ASAN_OPTIONS");
  o.env = {{"LD_PRELOAD", SURFGEN_FAULT_SHIM},
           {"SURFGEN_FAULTS", faults},
           {"ASAN_OPTIONS", std::string(asan ? asan : "") + ":verify_asan_link_order=0"}};
  return e2e::run_in(SURFGEN_CASE_BINARY, dir, o);
}

// Faults at each step of the commit of the four files into DIR, with --force over an earlier
// case and into a new DIR: exit 0 means the new case, any other ending DIR as it was (put back
// by the next run after a kill or a refused undo), and no staging folder outlives the run or the
// next one. The renames are roug.dat, topo.wrf, korvel.cfg, preproc.cfg.
TEST(SurfgenCase, CaseCommittedAsOneSet) {
  struct Row {
    const char* faults;
    int exit_status;  // -1: ended by signal
    int signal;
    const char* report;  // in stderr, or nullptr
    bool put_back_later;
  };
  const Row rows[] = {
      {"term_after_rename=2", 0, 0, nullptr, false},
      {"term_after_rename=4", 0, 0, nullptr, false},
      {"term_at_open=1", -1, SIGTERM, nullptr, false},
      {"term_at_open=3", -1, SIGTERM, nullptr, false},
      {"refuse_rename=2", 2, 0, "topo.wrf: cannot replace: Permission denied", false},
      // The last rename refused is a failure, the three before it undone.
      {"refuse_rename=4", 2, 0, "preproc.cfg: cannot replace: Permission denied", false},
      {"refuse_link,refuse_rename=3", 2, 0, "korvel.cfg: cannot replace: Permission denied", false},
      {"refuse_rename_from=3", 2, 0, "The files are mixed: ", true},
      {"kill_after_rename=0", -1, SIGKILL, nullptr, true},
      {"kill_after_rename=2", -1, SIGKILL, nullptr, true},
      {"kill_after_rename=4", -1, SIGKILL, nullptr, true},
      // The summary cannot be printed: the case is taken back.
      {"refuse_stdout=next:", 2, 0, "surfgen-case: standard output: write failed", false},
  };
  for (bool forced : {true, false}) {
    for (const Row& row : rows) {
      SCOPED_TRACE(std::string(row.faults) + (forced ? ", --force" : ", new DIR"));
      // Into a new DIR nothing is kept: an undo only removes, and cannot be refused.
      const std::string words = row.faults;
      if (!forced && (words.find("refuse_link") != std::string::npos ||
                      words.find("refuse_rename_from") != std::string::npos)) {
        continue;
      }
      ScratchDir scratch;
      const fs::path dir = scratch.path() / "case";
      ASSERT_TRUE(write_dem((scratch.path() / "dem.tif").string(), projected_dem()));
      std::vector<std::string> args = {"case",   "--dem",   "dem.tif",      "--centre-xy",
                                       "504517", "4095483", "--half-width", "2000"};
      if (forced) {
        fs::create_directories(dir / "topography");
        std::ofstream(dir / "korvel.cfg") << "nig = 3\n";
        std::ofstream(dir / "preproc.cfg") << "earlier\n";
        std::ofstream(dir / "topography/roug.dat") << "1 2 3\n";
        std::ofstream(dir / "notes.txt") << "the user's own\n";
        args.push_back("--force");
      }
      const Before before = before_run(scratch.path());
      const e2e::CaseRun run = run_case_with_faults(scratch.path(), args, row.faults);
      EXPECT_EQ(run.exit_status, row.exit_status) << run.err;
      EXPECT_EQ(run.signal, row.signal);
      if (row.report != nullptr) {
        EXPECT_NE(run.err.find(row.report), std::string::npos) << run.err;
      }
      if (row.exit_status == 0) {
        expect_runs(dir);
        EXPECT_EQ(fs::exists(dir / "notes.txt"), forced);
        for (const auto& e : fs::directory_iterator(scratch.path()))
          EXPECT_NE(e.path().filename().string()[0], '.') << e.path();
        for (const auto& e : fs::directory_iterator(dir))
          EXPECT_NE(e.path().filename().string()[0], '.') << e.path();
        continue;
      }
      if (row.signal == SIGKILL) {
        // What the kill left is hidden: the staging folder and the record.
        const std::string now = tree(scratch.path());
        EXPECT_NE(now.find(forced ? "case/.surfgen-case-" : ".case.surfgen-case-"),
                  std::string::npos)
            << now;
      }
      if (row.put_back_later) {
        std::vector<std::string> again = args;
        again[2] = "missing.tif";
        const e2e::CaseRun next = run_case_binary(scratch.path(), again);
        EXPECT_EQ(next.exit_status, 2) << next.err;
      }
      EXPECT_TRUE(e2e::snapshot(scratch.path()) == before.files);
      EXPECT_EQ(tree(scratch.path()), before.entries) << run.err;
    }
  }
}

// A file where DIR's topography/ or tecplot/ would be is refused before anything is made.
TEST(SurfgenCase, AFileNamedLikeACaseFolderIsRefused) {
  for (const char* sub : {"topography", "tecplot"}) {
    ScratchDir scratch;
    ASSERT_TRUE(write_dem((scratch.path() / "dem.tif").string(), projected_dem()));
    fs::create_directory(scratch.path() / "case");
    std::ofstream(scratch.path() / "case" / sub) << "a file\n";
    const Before before = before_run(scratch.path());
    expect_refused(
        run_case_binary(scratch.path(), {"case", "--dem", "dem.tif", "--centre-xy", "504517",
                                         "4095483", "--half-width", "2000", "--force"}),
        scratch.path(), before, std::string("case/") + sub + ": exists and is not a directory");
  }
}

TEST(SurfgenCase, HelpAndMisuse) {
  ScratchDir scratch;
  e2e::CaseRun run = run_case_binary(scratch.path(), {"--help"});
  EXPECT_EQ(run.exit_status, 0);
  EXPECT_EQ(run.out, kCaseUsage);
  run = run_case_binary(scratch.path(), {"case", "--bogus"});
  EXPECT_EQ(run.exit_status, 2);
  EXPECT_EQ(run.err, "surfgen-case: unknown option '--bogus' (see surfgen-case --help)\n");
  EXPECT_TRUE(e2e::snapshot(scratch.path()).empty());
}

}  // namespace
}  // namespace surfgen::casegen
