#include "case/sector_set.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "case/dem_fixtures.h"
#include "case_runner.h"

namespace surfgen::casegen {
namespace {

namespace fs = std::filesystem;
using e2e::read_file;
using e2e::ScratchDir;
using testing::Dem;
using testing::write_dem;

TEST(SectorSet, DirectionsAndNames) {
  struct Row {
    int count;
    float first;
    std::vector<std::string> names;
  };
  const Row rows[] = {
      {4, 0.0f, {"rot000", "rot090", "rot180", "rot270"}},
      {4, 45.0f, {"rot045", "rot135", "rot225", "rot315"}},
      // Taken modulo 360, from a first direction past it or below 0.
      {3, 300.0f, {"rot300", "rot060", "rot180"}},
      {2, -90.0f, {"rot270", "rot090"}},
      {8,
       11.25f,
       {"rot011.3", "rot056.3", "rot101.3", "rot146.3", "rot191.3", "rot236.3", "rot281.3",
        "rot326.3"}},
      {7, 0.0f, {"rot000", "rot051.4", "rot102.9", "rot154.3", "rot205.7", "rot257.1", "rot308.6"}},
      {1, 359.99f, {"rot000.0"}},  // a fraction that rounds to a whole turn
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(std::to_string(r.count) + " from " + std::to_string(r.first));
    const std::vector<float> d = sector_directions(r.count, r.first);
    ASSERT_EQ(d.size(), r.names.size());
    for (std::size_t k = 0; k < d.size(); ++k) {
      EXPECT_GE(d[k], 0.0f);
      EXPECT_LT(d[k], 360.0f);
      EXPECT_EQ(sector_name(d[k]), r.names[k]);
    }
  }
  // Every direction of the largest set has a name of its own.
  const std::vector<float> most = sector_directions(kMostSectors, 0.5f);
  std::map<std::string, int> names;
  for (const float d : most) ++names[sector_name(d)];
  EXPECT_EQ(names.size(), most.size());
}

e2e::CaseRun run_binary(const char* binary, const fs::path& dir,
                        const std::vector<std::string>& args,
                        std::vector<std::pair<std::string, std::string>> env = {}) {
  e2e::RunOptions o;
  o.args = args;
  o.env = std::move(env);
  o.timeout_s = 120;
  return e2e::run_in(binary, dir, o);
}

// The value of key in a keyword file ("key = value" lines), as text.
std::string key_text(const std::string& text, const std::string& key) {
  const std::string at = "\n" + key + " = ";
  const std::size_t p = text.find(at);
  if (p == std::string::npos) return "";
  return text.substr(p + at.size(), text.find('\n', p + at.size()) - p - at.size());
}

// A projected raster (UTM 33N, 30 m cells) whose heights lie on one plane: every terrain grid
// made from it, averaged or not, lies on the plane too, so every surface node must as well.
constexpr double kWest = 500000.0, kNorth = 4100000.0, kCell = 30.0;
double plane(double x, double y) { return 500.0 + 0.02 * (x - 504500.0) - 0.03 * (y - 4095500.0); }
Dem plane_dem() {
  Dem d;
  d.width = d.height = 300;
  d.west = kWest;
  d.north = kNorth;
  d.cell_x = d.cell_y = kCell;
  d.srs = "EPSG:32633";
  d.value = [](int c, int r) {
    return plane(kWest + (c + 0.5) * kCell, kNorth - (r + 0.5) * kCell);
  };
  return d;
}

struct Node {
  double x, y, z;
};

// The points of a legacy VTK file as surfgen writes it.
std::vector<Node> points(const fs::path& vtk) {
  std::istringstream in(read_file(vtk));
  std::string word;
  while (in >> word && word != "POINTS") {
  }
  std::size_t n = 0;
  in >> n >> word;
  std::vector<Node> nodes(n);
  for (Node& p : nodes) in >> p.x >> p.y >> p.z;
  return nodes;
}

// A sector set of 4 and of 16 (names with a fraction): every sector a case of the same keys but
// rot, its direction; the terrain files one file shared by all; and each sector's surface, run
// in one process, on the same terrain: every node at the plane's height where it lies, the
// central nodes' mean the same in every sector.
TEST(SectorSet, SectorsShareOneTerrainAndRunInOneProcess) {
  const struct {
    const char* count;
    const char* first;  // nullptr: no --rot
    int sectors;
    const char* fractional;  // a name the set must hold
  } sets[] = {{"4", nullptr, 4, "rot090"}, {"16", "10", 16, "rot032.5"}};
  for (const auto& set : sets) {
    SCOPED_TRACE(set.count);
    ScratchDir scratch;
    ASSERT_TRUE(write_dem((scratch.path() / "dem.tif").string(), plane_dem()));
    std::vector<std::string> args = {"site",      "--dem",   "dem.tif",      "--centre-xy",
                                     "504500",    "4095500", "--half-width", "1500",
                                     "--sectors", set.count};
    if (set.first != nullptr) args.insert(args.end(), {"--rot", set.first});
    const e2e::CaseRun made = run_binary(SURFGEN_CASE_BINARY, scratch.path(), args);
    ASSERT_EQ(made.exit_status, 0) << made.out << made.err;
    EXPECT_EQ(made.err, "");
    const fs::path site = scratch.path() / "site";
    ASSERT_TRUE(fs::is_directory(site / set.fractional));

    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(site)) names.push_back(e.path().filename());
    std::sort(names.begin(), names.end());
    ASSERT_EQ(names.size(), std::size_t(set.sectors));
    const std::vector<float> directions =
        sector_directions(set.sectors, set.first ? std::strtof(set.first, nullptr) : 0.0f);
    const std::string korvel = read_file(site / names[0] / "korvel.cfg");
    const std::string preproc = read_file(site / names[0] / "preproc.cfg");
    struct stat first_fine {
    }, first_meso{};
    ASSERT_EQ(::stat((site / names[0] / "topography/roug.dat").c_str(), &first_fine), 0);
    ASSERT_EQ(::stat((site / names[0] / "topography/topo.wrf").c_str(), &first_meso), 0);
    std::map<std::string, bool> named;
    for (const float d : directions) named[sector_name(d)] = true;
    for (const std::string& name : names) {
      SCOPED_TRACE(name);
      EXPECT_TRUE(named[name]);
      const fs::path c = site / name;
      EXPECT_EQ(read_file(c / "korvel.cfg"), korvel);
      const std::string keys = read_file(c / "preproc.cfg");
      const std::string rot = key_text(keys, "rot");
      float r = 0.0f;
      std::from_chars(rot.data(), rot.data() + rot.size(), r);
      EXPECT_EQ(sector_name(r), name);
      // The same keys but rot.
      std::string same = keys;
      same.replace(same.find("\nrot = ") + 7, rot.size(), key_text(preproc, "rot"));
      EXPECT_EQ(same, preproc);
      struct stat fine {
      }, meso{};
      ASSERT_EQ(::stat((c / "topography/roug.dat").c_str(), &fine), 0);
      ASSERT_EQ(::stat((c / "topography/topo.wrf").c_str(), &meso), 0);
      EXPECT_EQ(fine.st_ino, first_fine.st_ino);
      EXPECT_EQ(meso.st_ino, first_meso.st_ino);
      EXPECT_TRUE(fs::is_directory(c / "tecplot"));
    }
    EXPECT_EQ(first_fine.st_nlink, nlink_t(set.sectors));

    // The next command runs every sector in one process.
    const std::size_t at = made.out.find("\nnext:\n  ");
    ASSERT_NE(at, std::string::npos);
    const std::string command = made.out.substr(at + 9, made.out.find('\n', at + 9) - at - 9);
    e2e::RunOptions sh;
    sh.args = {"-c", command};
    const e2e::CaseRun ran = e2e::run_in("/bin/sh", scratch.path(), sh);
    ASSERT_EQ(ran.exit_status, 0) << command << "\n" << ran.err;
    EXPECT_EQ(ran.err, "");
    EXPECT_EQ(ran.out.find("error, point"), std::string::npos);
    // The four nodes around the centre lie half a central cell from it.
    const double cell = std::strtod(key_text(preproc, "cofx").c_str(), nullptr);
    double centre = NAN;
    for (const std::string& name : names) {
      SCOPED_TRACE(name);
      const std::vector<Node> turned = points(site / name / "tecplot/rough_rot.vtk");
      const std::vector<Node> unturned = points(site / name / "tecplot/rough_nrot.vtk");
      ASSERT_EQ(turned.size(), unturned.size());
      double worst = 0.0, sum = 0.0;
      int central = 0;
      for (std::size_t k = 0; k < turned.size(); ++k) {
        worst = std::max(worst, std::fabs(turned[k].z - plane(turned[k].x, turned[k].y)));
        if (std::fabs(unturned[k].x) < cell && std::fabs(unturned[k].y) < cell) {
          sum += unturned[k].z;
          ++central;
        }
      }
      EXPECT_LT(worst, 0.05);
      ASSERT_EQ(central, 4);
      if (std::isnan(centre)) centre = sum / central;
      EXPECT_NEAR(sum / central, centre, 0.01);
    }
    EXPECT_NEAR(centre, plane(504500.0, 4095500.0), 0.05);
  }
}

// One sector the raster cannot hold refuses the whole set, naming the sector; nothing is made.
TEST(SectorSet, OneRefusedSectorMakesNothing) {
  ScratchDir scratch;
  ASSERT_TRUE(write_dem((scratch.path() / "dem.tif").string(), plane_dem()));
  // 3000 m of raster west of the centre and 6000 m east: a grid reaching 4000 m along -i fits
  // when i points west (rot 90) and not when it points east (rot 270).
  const std::vector<std::string> grid = {"--dem",   "dem.tif",  "--centre-xy", "503000",
                                         "4095500", "--extent", "-4000",       "500",
                                         "-500",    "500",      "--ibcs",      "0"};
  std::vector<std::string> one = {"one", "--rot", "90"};
  one.insert(one.end(), grid.begin(), grid.end());
  ASSERT_EQ(run_binary(SURFGEN_CASE_BINARY, scratch.path(), one).exit_status, 0);
  fs::remove_all(scratch.path() / "one");

  std::vector<std::string> set = {"site", "--sectors", "4"};
  set.insert(set.end(), grid.begin(), grid.end());
  const e2e::CaseRun run = run_binary(SURFGEN_CASE_BINARY, scratch.path(), set);
  EXPECT_EQ(run.exit_status, 2);
  EXPECT_EQ(run.out, "");
  EXPECT_EQ(run.err.rfind("surfgen-case: sector rot270 (rot 270): dem.tif: does not hold", 0), 0u)
      << run.err;
  std::vector<std::string> left;
  for (const auto& e : fs::directory_iterator(scratch.path())) left.push_back(e.path().filename());
  EXPECT_EQ(left, std::vector<std::string>{"dem.tif"});
}

// Where the file system refuses hard links, each sector gets a copy of the terrain.
TEST(SectorSet, ACopyWhereLinksAreRefused) {
  ScratchDir scratch;
  ASSERT_TRUE(write_dem((scratch.path() / "dem.tif").string(), plane_dem()));
  const char* asan = std::getenv("ASAN_OPTIONS");
  const e2e::CaseRun made =
      run_binary(SURFGEN_CASE_BINARY, scratch.path(),
                 {"site", "--dem", "dem.tif", "--centre-xy", "504500", "4095500", "--half-width",
                  "1000", "--sectors", "3", "--ibcs", "0"},
                 {{"LD_PRELOAD", SURFGEN_FAULT_SHIM},
                  {"SURFGEN_FAULTS", "refuse_link"},
                  {"ASAN_OPTIONS", std::string(asan ? asan : "") + ":verify_asan_link_order=0"}});
  ASSERT_EQ(made.exit_status, 0) << made.err;
  const std::string fine = read_file(scratch.path() / "site/rot000/topography/roug.dat");
  for (const char* name : {"rot000", "rot120", "rot240"}) {
    struct stat st {};
    const fs::path f = scratch.path() / "site" / name / "topography/roug.dat";
    ASSERT_EQ(::stat(f.c_str(), &st), 0);
    EXPECT_EQ(st.st_nlink, nlink_t(1));
    EXPECT_TRUE(read_file(f) == fine);
  }
}

// README's "A sector set": its three commands, with the programs of this build, take the example
// raster and a place to 12 sector cases, their surfaces and one picture.
TEST(SectorSet, TheReadmeWalkThrough) {
  const std::string readme = read_file(fs::path(SURFGEN_SOURCE_DIR) / "README.md");
  const std::size_t section = readme.find("\n## A sector set\n");
  ASSERT_NE(section, std::string::npos);
  std::vector<std::string> commands;
  std::istringstream lines(readme.substr(section));
  for (std::string line; std::getline(lines, line) && commands.size() < 3;) {
    if (line.rfind("    ", 0) == 0) commands.push_back(line.substr(4));
  }
  ASSERT_EQ(commands.size(), 3u);
  const std::string source = SURFGEN_SOURCE_DIR;
  const std::pair<std::string, std::string> programs[] = {
      {"build/release/case/surfgen-case", SURFGEN_CASE_BINARY},
      {"build/release/src/driver/surfgen", SURFGEN_BINARY},
      {"view/surfgen-view", source + "/view/surfgen-view"},
      {"examples/", source + "/examples/"}};
  ScratchDir scratch;
  for (std::string command : commands) {
    for (const auto& [from, to] : programs) {
      if (const std::size_t p = command.find(from); p != std::string::npos)
        command.replace(p, from.size(), to);
    }
    e2e::RunOptions sh;
    sh.args = {"-c", command};
    sh.env = {{"MPLBACKEND", "Agg"}};
    sh.timeout_s = 120;
    const e2e::CaseRun ran = e2e::run_in("/bin/sh", scratch.path(), sh);
    ASSERT_EQ(ran.exit_status, 0) << command << "\n" << ran.err;
    EXPECT_EQ(ran.out.find("error, point"), std::string::npos) << command;
  }
  int sectors = 0;
  for (const auto& e : fs::directory_iterator(scratch.path() / "site")) {
    if (!e.is_directory()) continue;
    ++sectors;
    EXPECT_TRUE(fs::exists(e.path() / "tecplot/rough_rot.vtk")) << e.path();
  }
  EXPECT_EQ(sectors, 12);
  EXPECT_TRUE(fs::exists(scratch.path() / "site/sectors.png"));
}

}  // namespace
}  // namespace surfgen::casegen
