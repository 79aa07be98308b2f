#include "case/case_run.h"

#include <gtest/gtest.h>
#include <ogr_spatialref.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <optional>
#include <regex>
#include <set>
#include <sstream>

#include "case/dem_fixtures.h"
#include "case_runner.h"
#include "config/run_parameters.h"
#include "grid/rotation.h"
#include "grid/stretched_grid.h"
#include "support/array2d.h"
#include "support/console.h"

namespace surfgen::casegen {
namespace {

namespace fs = std::filesystem;
using e2e::read_file;
using e2e::ScratchDir;
using testing::Dem;
using testing::transform_point;
using testing::write_dem;

// The program starts inside dir, so relative names such as dem.tif resolve there and appear
// unchanged in its reports.
e2e::CaseRun run_case_binary(const fs::path& dir, const std::vector<std::string>& args) {
  e2e::RunOptions o;
  o.args = args;
  return e2e::run_in(SURFGEN_CASE_BINARY, dir, o);
}

// The value of key in a keyword file the program wrote ("key = value" lines).
double key_value(const std::string& text, const std::string& key) {
  // The newline in front ties the match to the start of a line, so a key is not found at the tail
  // of a longer one.
  const std::string at = "\n" + key + " = ";
  const std::size_t p = text.find(at);
  // NAN equals nothing and is near nothing, so a missing key fails whichever comparison the caller
  // makes.
  if (p == std::string::npos) return NAN;
  const char* first = text.data() + p + at.size();
  double v = NAN;
  // Reads up to the first character that is not part of a number and ignores the locale; if there
  // is no number, v stays NAN.
  std::from_chars(first, text.data() + text.size(), v);
  return v;
}

// Each "  key = value" line printed under "FILE:" stands as "key = value" in that file.
void expect_printed_keys_written(const std::string& out, const fs::path& dir) {
  std::istringstream lines(out);
  // The file whose keys are being printed at this point; empty outside the two key lists.
  std::string file;
  int seen = 0;
  for (std::string line; std::getline(lines, line);) {
    if (line == "korvel.cfg:" || line == "preproc.cfg:") {
      file = line.substr(0, line.size() - 1);
    } else if (line == "next:") {
      // The commands after "next:" are indented like keys and would otherwise be looked up in
      // preproc.cfg.
      file.clear();
    } else if (!file.empty() && line.rfind("  ", 0) == 0) {
      // With a newline put in front, the first line of the file can match as well. The newline
      // after the key line makes the match whole: "nig = 4" does not pass for "nig = 41".
      const std::string text = "\n" + read_file(dir / file);
      EXPECT_NE(text.find("\n" + line.substr(2) + "\n"), std::string::npos)
          << file << " lacks " << line;
      ++seen;
    }
  }
  // Without a lower bound the check would pass on output that prints no keys at all.
  EXPECT_GE(seen, 16) << out;  // 16 keys with ibcs = 0, 20 with 1
}

// surfgen runs the case with exit status 0 and no node outside the terrain.
void expect_runs(const fs::path& dir) {
  // Run without arguments from inside the case, so surfgen has to find the keyword files and the
  // terrain by their places in the folder.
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
  // 1/1200 of a degree is 3 arc-seconds, so 120 cells lead from the west edge at -84.3 to the
  // centre at -84.2.
  d.cell_x = d.cell_y = 1.0 / 1200.0;
  // The default relief is copied into base before it is replaced; a call to d.value from inside
  // the lambda would call the lambda itself.
  d.value = [base = d.value](int c, int r) {
    // Row 0 is the northern edge. The other condition cuts a hole of 3 x 3 cells at the centre,
    // where the grid is sure to meet it.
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
  // 300 cells of 30 m make a square of 9000 m: x from 500000 to 509000, y from 4091000 to 4100000.
  // The centre used in the tests is 17 m off its middle in both directions.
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
    double cell, alfalayer;
  } cases[] = {
      {{"--centre-xy", "504517", "4095483", "--half-width", "2000", "--ibcs", "0"}, 30.0, 400.0},
      // Unused without blending, so any width is taken.
      {{"--centre-xy", "504517", "4095483", "--half-width", "2000", "--ibcs", "0", "--alfalayer",
        "5000"},
       30.0,
       5000.0},
      // A fifth of the shorter half-width.
      {{"--centre", lon_text, lat_text, "--extent", "-1500", "2500", "-2000", "1000", "--rot",
        "300"},
       30.0,
       200.0},
      {{"--centre-xy", "504517", "4095483", "--half-width", "3000", "--nodes", "61x41", "--cell",
        "45", "--meso-res", "500", "--alfalayer", "250"},
       45.0,
       250.0},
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
    EXPECT_EQ(key_value(preproc, "alfalayer"), c.alfalayer);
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

// The records "x y z" of a terrain file.
struct Record {
  double x, y, z;
};
std::vector<Record> records(const fs::path& file) {
  std::vector<Record> r;
  std::istringstream in(read_file(file));
  for (Record k; in >> k.x >> k.y >> k.z;) r.push_back(k);
  return r;
}

// A raster's own frame, named with --t-srs or not, gives its own cells; a turned one is warped
// and its summary says so. Either way the case records its frame, and an import into the case
// without --t-srs writes the same terrain again.
TEST(SurfgenCase, TheRastersOwnFrameNamedOrNotAndATurnedRaster) {
  ScratchDir scratch;
  ASSERT_TRUE(write_dem((scratch.path() / "dem.tif").string(), projected_dem()));
  Dem turned = projected_dem();
  turned.turn = 3.0;
  ASSERT_TRUE(write_dem((scratch.path() / "turned.tif").string(), turned));
  const std::vector<std::string> place = {"--centre-xy", "504517", "4095483", "--half-width",
                                          "2000"};
  const struct {
    const char* dir;
    std::vector<std::string> args;
    const char* says;
  } cases[] = {
      {"own", {"--dem", "dem.tif"}, " (the raster's own cells)\n"},
      {"named", {"--dem", "dem.tif", "--t-srs", "EPSG:32633"}, " (the raster's own cells)\n"},
      {"turned", {"--dem", "turned.tif"}, ", spacing 7.5 x 7.5 (warped, bilinear)\n"},
  };
  for (const auto& c : cases) {
    std::vector<std::string> args = {c.dir};
    args.insert(args.end(), c.args.begin(), c.args.end());
    args.insert(args.end(), place.begin(), place.end());
    const e2e::CaseRun made = run_case_binary(scratch.path(), args);
    ASSERT_EQ(made.exit_status, 0) << made.out << made.err;
    EXPECT_NE(made.out.find(c.says), std::string::npos) << c.dir << ": " << made.out;
    const fs::path dir = scratch.path() / c.dir;
    OGRSpatialReference recorded, utm;
    ASSERT_EQ(recorded.importFromWkt(read_file(dir / "frame.wkt").c_str()), OGRERR_NONE);
    utm.importFromEPSG(32633);
    EXPECT_TRUE(recorded.IsSame(&utm)) << c.dir;
    expect_runs(dir);
    const std::string before = read_file(dir / "topography/roug.dat");
    const e2e::CaseRun again = e2e::run_in(
        SURFGEN_IMPORT_BINARY, dir, 60,
        {"fine", (scratch.path() / (c.dir[0] == 't' ? "turned.tif" : "dem.tif")).string(),
         "--margin", "0"});
    ASSERT_EQ(again.exit_status, 0) << again.err;
    EXPECT_TRUE(read_file(dir / "topography/roug.dat") == before) << c.dir;
  }
  EXPECT_TRUE(read_file(scratch.path() / "own/topography/roug.dat") ==
              read_file(scratch.path() / "named/topography/roug.dat"));
}

// How far the heights surfgen writes lie from the raster's own: every surface node against the
// raster's bilinear at the node's position as surfgen holds it (its grid and turn, in single
// precision), through the case's frame.wkt into longitude and latitude.
struct HeightErrors {
  std::vector<double> dz;  // sorted
  int made_up = 0;         // a height where the raster's bilinear needs a nodata cell
  int dropped = 0;         // -999.0 where it does not
  double quantile(double q) const { return dz[std::size_t(q * double(dz.size() - 1))]; }
};
HeightErrors height_errors(const fs::path& dir, const Dem& d) {
  HeightErrors e;
  std::ostringstream sink;
  Console console(sink);
  RunParameters p;
  EXPECT_TRUE(read_run_parameters(dir, console, p).is_ok());
  Array2D<float> xg, yg;
  EXPECT_TRUE(xg.allocate(p.nig - 1, p.njg - 1) && yg.allocate(p.nig - 1, p.njg - 1));
  build_stretched_grid(p, xg, yg);
  const Rotation turn = make_rotation(grid_angle(p.rot));
  std::vector<double> z;
  std::istringstream in(read_file(dir / "tecplot/rough_nrot.vtk"));
  std::string line;
  for (int k = 0; k < 6; ++k) std::getline(in, line);
  for (double x, y, h; in >> x >> y >> h;) z.push_back(h);
  EXPECT_EQ(z.size(), std::size_t(xg.ni()) * std::size_t(xg.nj()));
  OGRSpatialReference frame, geo;
  EXPECT_EQ(frame.importFromWkt(read_file(dir / "frame.wkt").c_str()), OGRERR_NONE);
  geo.importFromEPSG(4326);
  frame.SetAxisMappingStrategy(OAMS_TRADITIONAL_GIS_ORDER);
  geo.SetAxisMappingStrategy(OAMS_TRADITIONAL_GIS_ORDER);
  std::unique_ptr<OGRCoordinateTransformation> to_geo(
      OGRCreateCoordinateTransformation(&frame, &geo));
  std::size_t k = 0;
  for (std::int32_t j = 1; j <= xg.nj(); ++j) {
    for (std::int32_t i = 1; i <= xg.ni() && k < z.size(); ++i, ++k) {
      float xr = 0.0f, yr = 0.0f;
      rotate_node(turn, xg(i, j), yg(i, j), xr, yr);
      double lon = double(p.xcentre) + xr, lat = double(p.ycentre) + yr;
      if (!to_geo || !to_geo->Transform(1, &lon, &lat)) continue;
      const double a = (lon - d.west) / d.cell_x - 0.5, b = (d.north - lat) / d.cell_y - 0.5;
      const int c = int(a), r = int(b);
      const double fx = a - c, fy = b - r;
      std::optional<double> want = 0.0;
      for (int dr = 0; dr < 2 && want; ++dr) {
        for (int dc = 0; dc < 2 && want; ++dc) {
          const double w = (dc ? fx : 1 - fx) * (dr ? fy : 1 - fy);
          const float v = float(d.value(c + dc, r + dr));
          if (w == 0.0) continue;
          if (v == -9999.0f) {
            want.reset();
          } else {
            *want += w * v;
          }
        }
      }
      const bool written = z[k] > -998.0;
      if (written && !want) ++e.made_up;
      if (!written && want) ++e.dropped;
      if (written && want) e.dz.push_back(std::fabs(z[k] - *want));
    }
  }
  std::sort(e.dz.begin(), e.dz.end());
  return e;
}

// A case on a raster in longitude and latitude writes the raster's own heights: none where the
// raster has none, and, with the fine nodes a quarter of a cell apart, close to its bilinear
// even across a sharp ridge, which a lattice spaced like the raster (--fine-res 74) cuts.
TEST(SurfgenCase, SurfaceHeightsAreTheRastersBilinearAtTheNodes) {
  ScratchDir scratch;
  Dem d = lonlat_dem();  // cells about 74 x 93 m, a hole of 3 x 3 and the northern row nodata
  d.value = [base = d.value](int c, int r) {
    const double v = base(c, r);
    if (v == -9999.0) return v;
    return v + 150.0 * std::max(0.0, 1.0 - std::fabs(c - 0.7 * r - 40.0) / 2.5);
  };
  ASSERT_TRUE(write_dem((scratch.path() / "dem.tif").string(), d));
  const std::vector<std::string> place = {
      "--dem", "dem.tif", "--centre", "-84.2",  "36.6", "--half-width", "2500", "--rot",
      "33",    "--ibcs",  "0",        "--cell", "20"};
  const auto errors = [&](const std::string& name, const std::vector<std::string>& extra) {
    std::vector<std::string> args = {name};
    args.insert(args.end(), place.begin(), place.end());
    args.insert(args.end(), extra.begin(), extra.end());
    const e2e::CaseRun made = run_case_binary(scratch.path(), args);
    EXPECT_EQ(made.exit_status, 0) << made.out << made.err;
    EXPECT_EQ(e2e::run_in(SURFGEN_BINARY, scratch.path() / name).exit_status, 0);
    return height_errors(scratch.path() / name, d);
  };
  const HeightErrors fine = errors("fine", {});
  ASSERT_GT(fine.dz.size(), 2000u);
  EXPECT_EQ(fine.made_up, 0);
  EXPECT_LT(fine.dropped, 30);  // within a fine spacing of the nodata hole
  EXPECT_LT(fine.dz.back(), 8.0);
  EXPECT_LT(fine.quantile(0.99), 2.5);
  EXPECT_LT(fine.quantile(0.5), 0.01);
  const HeightErrors coarse = errors("coarse", {"--fine-res", "74"});
  ASSERT_GT(coarse.dz.size(), 2000u);
  EXPECT_EQ(coarse.made_up, 0);
  EXPECT_GT(coarse.quantile(0.99), 3.0 * fine.quantile(0.99));
}

// --t-srs local: a transverse Mercator frame whose origin is the centre given, recorded in the
// case; positions there resolve to a millimetre. --fine-res sets the fine spacing.
TEST(SurfgenCase, LocalFrameAroundTheCentre) {
  ScratchDir scratch;
  ASSERT_TRUE(write_dem((scratch.path() / "dem.tif").string(), lonlat_dem()));
  const e2e::CaseRun made = run_case_binary(
      scratch.path(), {"case", "--dem", "dem.tif", "--centre", "-84.21", "36.61", "--half-width",
                       "3000", "--t-srs", "local", "--fine-res", "25", "--fill-nodata", "200"});
  ASSERT_EQ(made.exit_status, 0) << made.out << made.err;
  EXPECT_NE(made.out.find(" in transverse Mercator at longitude -84.21, latitude 36.61 (WGS 84)\n"
                          "  positions resolve to 0.001 m in x, 0.001 m in y\n"),
            std::string::npos)
      << made.out;
  EXPECT_NE(made.out.find("nodes, spacing 25 x 25 (warped, bilinear)\n"), std::string::npos)
      << made.out;
  // The hole of 3 x 3 cells (74 x 93 m) filled from its rim: its middle cell two cells away.
  const std::string filled = "  roug.dat: --fill-nodata filled ";
  const std::size_t at = made.out.find(filled);
  ASSERT_NE(at, std::string::npos) << made.out;
  const std::string line = made.out.substr(at, made.out.find('\n', at) - at);
  std::smatch parts;
  ASSERT_TRUE(std::regex_match(
      line, parts,
      std::regex(R"(  roug.dat: --fill-nodata filled (\d+) raster cells, at most ([0-9.]+) m )"
                 R"(from data, 0 stay nodata)")))
      << line;
  EXPECT_GT(std::stol(parts[1]), 9);
  const double reach = std::stod(parts[2]);
  EXPECT_NEAR(reach, 2 * 74.4, 1.0);
  const fs::path dir = scratch.path() / "case";
  const std::string preproc = read_file(dir / "preproc.cfg");
  double x = key_value(preproc, "xcentre"), y = key_value(preproc, "ycentre");
  OGRSpatialReference frame, geo;
  ASSERT_EQ(frame.importFromWkt(read_file(dir / "frame.wkt").c_str()), OGRERR_NONE);
  geo.importFromEPSG(4326);
  frame.SetAxisMappingStrategy(OAMS_TRADITIONAL_GIS_ORDER);
  geo.SetAxisMappingStrategy(OAMS_TRADITIONAL_GIS_ORDER);
  std::unique_ptr<OGRCoordinateTransformation> back(
      OGRCreateCoordinateTransformation(&frame, &geo));
  ASSERT_TRUE(back && back->Transform(1, &x, &y));
  EXPECT_LT(std::fabs(x - -84.21) * 111320.0 * std::cos(36.61 * M_PI / 180.0), 1e-3);
  EXPECT_LT(std::fabs(y - 36.61) * 110940.0, 1e-3);
  expect_runs(dir);
}

// A mesoscale height is the mean of the raster over the node's cell (300 m over 30 m cells): each
// raster cell weighted by the area it shares with the node's cell.
TEST(SurfgenCase, MesoscaleHeightsAreTheAreaMeanOfTheirCells) {
  ScratchDir scratch;
  Dem d = projected_dem();
  d.value = [](int c, int r) { return 500.0 + 120.0 * std::sin(c * 0.9) * std::cos(r * 1.3) + r; };
  ASSERT_TRUE(write_dem((scratch.path() / "dem.tif").string(), d));
  const e2e::CaseRun made =
      run_case_binary(scratch.path(), {"case", "--dem", "dem.tif", "--centre-xy", "504500",
                                       "4095500", "--half-width", "2000", "--meso-res", "300"});
  ASSERT_EQ(made.exit_status, 0) << made.out << made.err;
  const std::vector<Record> meso = records(scratch.path() / "case/topography/topo.wrf");
  ASSERT_GT(meso.size(), 100u);
  // The length [a, b] shares with [lo, lo + 30].
  const auto shared = [](double a, double b, double lo) {
    return std::max(0.0, std::min(b, lo + 30.0) - std::max(a, lo));
  };
  double worst = 0.0, off_point = 0.0;
  for (const Record& m : meso) {
    const double x0 = m.x - 150.0, x1 = m.x + 150.0, y0 = m.y - 150.0, y1 = m.y + 150.0;
    double sum = 0.0, area = 0.0;
    for (int r = 0; r < d.height; ++r) {
      const double wy = shared(y0, y1, d.north - 30.0 * (r + 1));
      if (wy == 0.0) continue;
      for (int c = 0; c < d.width; ++c) {
        const double w = wy * shared(x0, x1, d.west + 30.0 * c);
        sum += w * float(d.value(c, r));
        area += w;
      }
    }
    ASSERT_NEAR(area, 300.0 * 300.0, 1e-6) << m.x << ", " << m.y;
    worst = std::max(worst, std::fabs(m.z - sum / area));
    // The raster's cell at the node, which a point height would be near.
    const int c = int((m.x - d.west) / 30.0), r = int((d.north - m.y) / 30.0);
    off_point = std::max(off_point, std::fabs(m.z - float(d.value(c, r))));
  }
  EXPECT_LT(worst, 1e-3);
  EXPECT_GT(off_point, 50.0);  // the fixture tells a mean from a point height
}

// The two lines under "next:".
std::vector<std::string> next_commands(const std::string& out) {
  std::vector<std::string> lines;
  const std::size_t p = out.find("\nnext:\n");
  std::istringstream rest(p == std::string::npos ? "" : out.substr(p + 7));
  for (std::string line; std::getline(rest, line);) lines.push_back(line.substr(2));
  return lines;
}

TEST(SurfgenCase, TheNextCommandsRunAsPrinted) {
  // From the build tree, surfgen not on PATH: by their paths; with surfgen's folder first on
  // PATH, surfgen by its name. A name a shell would split is quoted, one that is not printable
  // ASCII is printed escaped in bash's quoting, which names the same bytes.
  const std::string folder = fs::path(SURFGEN_BINARY).parent_path().string();
  const struct {
    std::string path;
    std::string surfgen;
    std::string dir, word, shell;
  } cases[] = {
      {"/usr/bin:/bin", SURFGEN_BINARY, "my case", "'my case'", "/bin/sh"},
      {folder + ":/usr/bin:/bin", "surfgen", "my case", "'my case'", "/bin/sh"},
      {folder + ":/usr/bin:/bin", "surfgen", "caf\xc3\xa9", "$'caf\\xc3\\xa9'", "/bin/bash"},
  };
  for (const auto& c : cases) {
    ScratchDir scratch;
    ASSERT_TRUE(write_dem((scratch.path() / "dem.tif").string(), projected_dem()));
    e2e::RunOptions o;
    o.args = {c.dir,    "--dem",   "dem.tif",      "--centre-xy",
              "504517", "4095483", "--half-width", "1500"};
    o.env = {{"PATH", c.path}};
    const e2e::CaseRun made = e2e::run_in(SURFGEN_CASE_BINARY, scratch.path(), o);
    ASSERT_EQ(made.exit_status, 0) << made.err;
    const std::vector<std::string> next = next_commands(made.out);
    ASSERT_EQ(next.size(), 2u) << made.out;
    EXPECT_EQ(next[0], c.surfgen + " " + c.word);
    const std::string view = "surfgen-view " + c.word;
    EXPECT_EQ(next[1].substr(next[1].size() - view.size()), view) << next[1];
    // Each runs as printed, with the same PATH.
    for (const std::string& command : next) {
      e2e::RunOptions sh;
      sh.args = {"-c", command};
      sh.env = {{"PATH", c.path}, {"MPLBACKEND", "Agg"}};
      sh.timeout_s = 120;
      const e2e::CaseRun ran = e2e::run_in(c.shell, scratch.path(), sh);
      EXPECT_EQ(ran.exit_status, 0) << command << "\n" << ran.err;
    }
    EXPECT_TRUE(fs::exists(scratch.path() / c.dir / "surface.png"));
  }
}

// Every entry under dir (folders too), by relative name, in order.
std::string tree(const fs::path& dir) {
  // A set, because directory iteration has no fixed order and the two listings are compared as
  // text.
  std::set<std::string> names;
  for (auto it = fs::recursive_directory_iterator(dir); it != fs::end(it); ++it)
    names.insert(fs::relative(it->path(), dir).string());
  std::string t;
  for (const std::string& n : names) t += n + " ";
  return t;
}

// What a refused run must leave unchanged. The listing of entries is kept beside the file contents
// so that an empty folder is noticed as well.
struct Before {
  e2e::Snapshot files;
  std::string entries;
};
// Has to be called after the test has written its inputs, or these would count as changes.
Before before_run(const fs::path& dir) { return {e2e::snapshot(dir), tree(dir)}; }

// A refusal: exit status 2, one line naming the program, and nothing left where it ran.
void expect_refused(const e2e::CaseRun& run, const fs::path& scratch, const Before& before,
                    const std::string& says) {
  EXPECT_EQ(run.exit_status, 2) << run.out << run.err;
  EXPECT_EQ(run.out, "");
  // rfind from position 0 can match only at the start, so the report must begin with the program's
  // name.
  EXPECT_EQ(run.err.rfind("surfgen-case: ", 0), 0u) << run.err;
  EXPECT_NE(run.err.find(says), std::string::npos) << run.err;
  // The same files with the same bytes, and no other entry (a folder) anywhere.
  EXPECT_TRUE(e2e::snapshot(scratch) == before.files);
  EXPECT_EQ(tree(scratch), before.entries) << run.err;
}

// A coarse raster in longitude and latitude: 30 arc-second cells (about 750 x 925 m here),
// 60 x 60 of them, from -84.5 to -84 and from 36.35 to 36.85.
Dem coarse_dem() {
  Dem d;
  d.width = d.height = 60;
  d.west = -84.5;
  d.north = 36.85;
  d.cell_x = d.cell_y = 1.0 / 120.0;
  d.value = [](int c, int r) { return 200.0 + 300.0 * std::sin(c / 7.0) * std::cos(r / 9.0); };
  return d;
}

// The value of a whole-number option printed in a text ("--half-width 2475").
std::string option_value(const std::string& text, const std::string& option) {
  const std::size_t p = text.find(option + " ");
  if (p == std::string::npos) return "";
  const std::size_t first = p + option.size() + 1;
  return text.substr(first, text.find_first_not_of("0123456789.", first) - first);
}

// args with the value after option replaced (and --extent, when present, by --half-width).
std::vector<std::string> with_value(std::vector<std::string> args, const std::string& option,
                                    const std::string& value) {
  const auto extent = std::find(args.begin(), args.end(), "--extent");
  if (option == "--half-width" && extent != args.end()) args.erase(extent, extent + 5);
  const auto at = std::find(args.begin(), args.end(), option);
  if (at == args.end()) {
    args.insert(args.end(), {option, value});
  } else {
    *(at + 1) = value;
  }
  return args;
}

TEST(SurfgenCase, OrdinaryPlacesOnACoarseRasterGetACaseWithTheDefaults) {
  const std::vector<std::vector<std::string>> places = {
      // 19 km inside, 8 km half-width, turned: the mesoscale spacing fits the case.
      {"--centre", "-84.29", "36.6", "--half-width", "8000", "--rot", "30"},
      {"--centre", "-84.25", "36.6", "--half-width", "15000"},
      {"--centre", "-84.25", "36.6", "--half-width", "4000", "--rot", "0"},
      // Two raster cells from the centre: the central cell is made finer, to stretch.
      {"--centre", "-84.25", "36.6", "--half-width", "2000", "--rot", "10"},
      // Near the western edge: the turned grid keeps a cell inside the outermost centres.
      {"--centre", "-84.4", "36.6", "--half-width", "5000", "--rot", "45"},
      {"--centre", "-84.4", "36.6", "--half-width", "5000", "--rot", "45", "--ibcs", "0"},
      {"--centre", "-84.3", "36.5", "--extent", "-3000", "12000", "-9000", "4000", "--rot", "300"},
  };
  for (const auto& place : places) {
    ScratchDir scratch;
    ASSERT_TRUE(write_dem((scratch.path() / "dem.tif").string(), coarse_dem()));
    std::vector<std::string> args = {"case", "--dem", "dem.tif"};
    args.insert(args.end(), place.begin(), place.end());
    const e2e::CaseRun made = run_case_binary(scratch.path(), args);
    ASSERT_EQ(made.exit_status, 0) << place[1] << " " << place[4] << "\n" << made.err;
    EXPECT_EQ(made.err, "");
    expect_runs(scratch.path() / "case");
  }
}

TEST(SurfgenCase, APlaceThatDoesNotFitNamesAHalfWidthThatDoes) {
  const struct {
    std::vector<std::string> args;
    const char* says;
  } cases[] = {
      {{"--centre", "-84.05", "36.6", "--half-width", "8000", "--rot", "30"},
       "the fine terrain that surfgen samples around the turned grid"},
      {{"--centre", "-84.25", "36.6", "--half-width", "30000"}, "west by about"},
      {{"--centre", "-84.25", "36.6", "--extent", "-8000", "30000", "-8000", "8000"},
       "falls short of the raster's usable nodes: east by about"},
      {{"--centre", "-84.25", "36.79", "--half-width", "8000", "--ibcs", "0"}, "north by about"},
      // The fine terrain fits, the mesoscale cells asked for reach past the raster.
      {{"--centre", "-84.3", "36.6", "--half-width", "12000", "--meso-res", "9000"},
       "the mesoscale terrain (spacing 9000, averaged)"},
  };
  for (const auto& c : cases) {
    ScratchDir scratch;
    ASSERT_TRUE(write_dem((scratch.path() / "dem.tif").string(), coarse_dem()));
    const Before before = before_run(scratch.path());
    std::vector<std::string> args = {"case", "--dem", "dem.tif"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    const e2e::CaseRun run = run_case_binary(scratch.path(), args);
    expect_refused(run, scratch.path(), before, c.says);
    // The usable nodes (outermost cell centres) in the frame and in longitude and latitude.
    EXPECT_NE(run.err.find("dem.tif: does not hold the case: "), std::string::npos) << run.err;
    const bool meso = std::string(c.says).find("mesoscale") != std::string::npos;
    EXPECT_NE(run.err.find(meso ? std::string("in the case frame (WGS 84 / UTM zone 16N), "
                                              "longitude -84.")
                                : "in the case frame (WGS 84 / UTM zone 16N), longitude "
                                  "-84.495834 .. -84.004166, latitude 36.354168 .. 36.845833 "
                                  "(WGS 84)"),
              std::string::npos)
        << run.err;
    // Only options surfgen-case has, and the largest half-width that fits: it then works.
    EXPECT_EQ(run.err.find("--allow-partial"), std::string::npos);
    EXPECT_EQ(run.err.find("--res "), std::string::npos);
    const std::string n = option_value(run.err, "at this centre and rot, --half-width");
    ASSERT_FALSE(n.empty()) << run.err;
    const e2e::CaseRun fits = run_case_binary(scratch.path(), with_value(args, "--half-width", n));
    ASSERT_EQ(fits.exit_status, 0) << n << " " << fits.err;
    expect_runs(scratch.path() / "case");
    // One metre more is the first that does not.
    fs::remove_all(scratch.path() / "case");
    const std::string more = std::to_string(std::stoll(n) + 1);
    EXPECT_EQ(run_case_binary(scratch.path(), with_value(args, "--half-width", more)).exit_status,
              2)
        << more;
    fs::remove_all(scratch.path() / "case");
    if (!meso) continue;
    // A mesoscale shortfall names the finer spacing that fits and --ibcs 0; both work.
    EXPECT_NE(run.err.find("--ibcs 0"), std::string::npos) << run.err;
    for (const auto& [option, value] :
         {std::pair<std::string, std::string>{"--meso-res", option_value(run.err, "--meso-res")},
          {"--ibcs", "0"}}) {
      ASSERT_FALSE(value.empty()) << run.err;
      EXPECT_EQ(run_case_binary(scratch.path(), with_value(args, option, value)).exit_status, 0)
          << option << " " << value;
      expect_runs(scratch.path() / "case");
      fs::remove_all(scratch.path() / "case");
    }
  }
}

TEST(SurfgenCase, ARasterTurnedInItsFrameHoldsAGridTurnedWithIt) {
  // 50 m cells turned by 20 degrees in UTM zone 33N, 10 km a side: warped into its frame, its
  // usable cells are a turned square; only the cells around the grid are read, not its box.
  Dem d = projected_dem();
  d.width = d.height = 200;
  d.cell_x = d.cell_y = 50.0;
  d.turn = 20.0;
  const struct {
    std::vector<std::string> args;
    int status;
  } cases[] = {
      {{"--half-width", "4400", "--rot", "250"}, 0},  // along the raster's rows
      {{"--half-width", "4400", "--rot", "250", "--ibcs", "0"}, 0},
      {{"--half-width", "4000", "--rot", "290"}, 2},  // turned against them
  };
  for (const auto& c : cases) {
    ScratchDir scratch;
    ASSERT_TRUE(write_dem((scratch.path() / "dem.tif").string(), d));
    std::vector<std::string> args = {"case",        "--dem",  "dem.tif",
                                     "--centre-xy", "506400", "4097000"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    const e2e::CaseRun run = run_case_binary(scratch.path(), args);
    ASSERT_EQ(run.exit_status, c.status) << run.err;
    if (c.status == 2) {
      const std::string n = option_value(run.err, "at this centre and rot, --half-width");
      ASSERT_FALSE(n.empty()) << run.err;
      ASSERT_EQ(run_case_binary(scratch.path(), with_value(args, "--half-width", n)).exit_status,
                0);
    }
    // No node outside and none on a cell the raster does not cover.
    const e2e::CaseRun ran = e2e::run_in(SURFGEN_BINARY, scratch.path() / "case");
    EXPECT_EQ(ran.exit_status, 0) << ran.err;
    EXPECT_EQ(ran.out.find("error, point"), std::string::npos);
    EXPECT_EQ(ran.err, "");
  }
}

TEST(SurfgenCase, TheCoverCheckTakesTheNodesAroundTheGridAndNoMore) {
  // Unturned on the 30 m raster in its own frame, the west bound 1000 m from the centre: the
  // fine nodes must reach it as surfgen holds them (the outermost cell centre at 500015), the
  // raster's outer edge (500000) is not enough; the mesoscale cells must lie inside too.
  const struct {
    const char* x;
    std::vector<std::string> extra;
    int status;
  } cases[] = {
      {"501010", {"--ibcs", "0"}, 2},        // reaches the outer edge, past the outermost centre
      {"501015", {"--ibcs", "0"}, 0},        // on the outermost centre
      {"501015", {"--meso-res", "300"}, 2},  // the mesoscale cells reach past the edge
      {"501600", {"--meso-res", "300"}, 0},  // room for them
      {"501030", {}, 0},                     // the default spacing fits where it can
  };
  for (const auto& c : cases) {
    ScratchDir scratch;
    ASSERT_TRUE(write_dem((scratch.path() / "dem.tif").string(), projected_dem()));
    std::vector<std::string> args = {"case", "--dem",   "dem.tif",  "--centre-xy",
                                     c.x,    "4095000", "--extent", "-1000",
                                     "3000", "-2000",   "2000"};
    args.insert(args.end(), c.extra.begin(), c.extra.end());
    const e2e::CaseRun run = run_case_binary(scratch.path(), args);
    EXPECT_EQ(run.exit_status, c.status) << c.x << " " << run.err;
    if (c.status == 0) expect_runs(scratch.path() / "case");
    // Refused by the check before anything is made, not by an import.
    if (c.status == 2) {
      EXPECT_NE(run.err.find("dem.tif: does not hold the case: the "), std::string::npos)
          << run.err;
      EXPECT_NE(run.err.find("falls short of the raster's usable nodes: west by "),
                std::string::npos)
          << run.err;
    }
  }
}

TEST(SurfgenCase, UnsoundOptionsAreRefusedNamingWhatWorks) {
  // Half-width 2000 on 30 m cells in UTM zone 33N (coordinates near 4.1e6).
  const struct {
    std::vector<std::string> args;
    const char* says;
    const char* option;  // the option whose working value the refusal names, tried after
  } cases[] = {
      {{"--nodes", "3x3"}, "--nodes 3x3: nig = 3 makes cells that do not reach -2000 .. 2000", ""},
      {{"--nodes", "4x4"}, "nig = 4 makes cells", ""},
      {{"--nodes", "5x5"}, "nig = 5 makes cells", ""},
      {{"--nodes", "41x200"}, "njg = 200 makes cells", ""},  // shrinking outward
      {{"--nodes", "200x41"},
       "growing outward by at most 1.2 with none narrower than the central cell / 1.2",
       ""},
      {{"--alfalayer", "2000"}, "below the shorter half-width 2000", ""},
      {{"--alfalayer", "5000"}, "the blending layer would reach the centre", ""},
      {{"--alfalayer", "5000", "--ibcs", "1"}, "--alfalayer 5000: the blending layer", ""},
      {{"--extent", "-500", "2000", "-2000", "2000", "--alfalayer", "600"},
       "below the shorter half-width 500",
       ""},
      {{"--cell", "0.1"}, "the least central cell there is ", "--cell"},
      {{"--cell", "0.1"},
       ", or --t-srs local (the centre as the frame's origin: cells down to ",
       ""},
      {{"--cell", "1e-4"}, "give --cell ", "--cell"},
  };
  for (const auto& c : cases) {
    ScratchDir scratch;
    ASSERT_TRUE(write_dem((scratch.path() / "dem.tif").string(), projected_dem()));
    const Before before = before_run(scratch.path());
    std::vector<std::string> args = {"case",   "--dem",   "dem.tif",      "--centre-xy",
                                     "504517", "4095483", "--half-width", "2000"};
    if (c.args[0] == "--extent") args.resize(args.size() - 2);
    args.insert(args.end(), c.args.begin(), c.args.end());
    const e2e::CaseRun run = run_case_binary(scratch.path(), args);
    expect_refused(run, scratch.path(), before, c.says);
    // The range named works at both ends.
    const std::size_t from = run.err.find(" from ");
    if (c.args[0] == "--nodes") {
      ASSERT_NE(from, std::string::npos) << run.err;
      const std::string key = run.err.substr(from - 3, 3);
      const std::string fewest = option_value(run.err, key + " from");
      const std::string most = option_value(run.err, fewest + " to");
      ASSERT_FALSE(fewest.empty() || most.empty()) << run.err;
      for (const std::string& k : {fewest, most}) {
        const std::string nodes = key == "nig" ? k + "x41" : "41x" + k;
        EXPECT_EQ(run_case_binary(scratch.path(), with_value(args, "--nodes", nodes)).exit_status,
                  0)
            << nodes;
        expect_runs(scratch.path() / "case");
        fs::remove_all(scratch.path() / "case");
      }
    }
    if (*c.option != '\0') {
      const std::string least = option_value(run.err, std::string("give ") + c.option);
      ASSERT_FALSE(least.empty()) << run.err;
      EXPECT_EQ(run_case_binary(scratch.path(), with_value(args, c.option, least)).exit_status, 0)
          << least;
    }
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
  EXPECT_EQ(entries, 5u);  // the keyword files, frame.wkt, topography/, tecplot/: nothing staged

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
      {{"--dem", "dem.tif", "--centre", "-80", "36.6"},
       "dem.tif: does not hold the case: its centre (x 589441.3, y 4050966) lies off the raster, "
       "whose usable nodes span "},
      {{"--dem", "dem.tif", "--centre", "-84.2", "36.6", "--cell", "7000"},
       "give a narrower --cell"},
      {{"--dem", "dem.tif", "--centre", "-84.2", "36.6", "--nodes", "7x41"},
       "--nodes 7x41: nig = 7 makes cells that do not reach -3000 .. 3000"},
  };
  for (const auto& c : cases) {
    std::vector<std::string> args = {"case", "--half-width", "3000"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    expect_refused(run_case_binary(scratch.path(), args), scratch.path(), before, c.says);
  }
  // A FIFO is refused at once, not waited on for a writer.
  ASSERT_EQ(::mkfifo((scratch.path() / "dem.fifo").c_str(), 0644), 0);
  const Before with_fifo = before_run(scratch.path());
  e2e::RunOptions o;
  o.timeout_s = 10;
  o.args = {"case", "--dem", "dem.fifo", "--centre", "-84.2", "36.6", "--half-width", "3000"};
  expect_refused(e2e::run_in(SURFGEN_CASE_BINARY, scratch.path(), o), scratch.path(), with_fifo,
                 "surfgen-case: dem.fifo: cannot open as a raster: a FIFO");
}

// Terrain grids that cannot fit are refused before they are asked of GDAL: the allocation
// report, exit 1, nothing made, and at once (the run is killed after 10 s).
TEST(SurfgenCase, TerrainThatCannotFitIsRefusedBeforeItIsAsked) {
  ScratchDir scratch;
  ASSERT_TRUE(write_dem((scratch.path() / "dem.tif").string(), lonlat_dem()));
  const Before before = before_run(scratch.path());
  // Without a limit (the machine's memory decides) and under a 1 GiB address-space limit.
  for (const bool limited : {false, true}) {
#if defined(__SANITIZE_ADDRESS__)
    if (limited) continue;  // the sanitizer's shadow does not fit a limit
#endif
    SCOPED_TRACE(limited ? "ulimit -v" : "no limit");
    e2e::RunOptions o;
    o.timeout_s = 10;
    if (limited) {
      o.in_child = [] {
        rlimit limit{rlim_t{1} << 30, rlim_t{1} << 30};
        ::setrlimit(RLIMIT_AS, &limit);
      };
    }
    // A mesoscale spacing of 1 mm: 3.6e13 nodes.
    o.args = {"case", "--dem",        "dem.tif", "--centre",   "-84.2",
              "36.6", "--half-width", "3000",    "--meso-res", "0.001"};
    const e2e::CaseRun run = e2e::run_in(SURFGEN_CASE_BINARY, scratch.path(), o);
    EXPECT_EQ(run.exit_status, 1) << run.err;
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.err,
              "surfgen-case: Operating system error: Cannot allocate memory\n"
              "Allocation would exceed memory limit\n");
    EXPECT_TRUE(e2e::snapshot(scratch.path()) == before.files);
    EXPECT_EQ(tree(scratch.path()), before.entries);
  }
}

// The names it prints on stdout are escaped as its reports are: a byte of a name never
// reaches the terminal as it is.
TEST(SurfgenCase, NamesOnStdoutAreEscaped) {
  ScratchDir scratch;
  ASSERT_TRUE(write_dem((scratch.path() / "dem.tif").string(), projected_dem()));
  const std::string dir = "c\x1b[2J\x7f\xc3\xa9\nx";
  const e2e::CaseRun run = run_case_binary(
      scratch.path(),
      {dir, "--dem", "dem.tif", "--centre-xy", "504517", "4095483", "--half-width", "2000"});
  ASSERT_EQ(run.exit_status, 0) << run.err;
  const std::string shown = "c\\x1b[2J\\x7f\\xc3\\xa9\\x0ax";
  EXPECT_EQ(run.out.rfind("made " + shown + ": a surface grid around", 0), 0u) << run.out;
  // The next commands quote it for the shell, escaped too (bash's $'...', which names the same
  // bytes): both lines end with it.
  const std::string word = " $'" + shown + "'\n";
  EXPECT_TRUE(run.out.ends_with(word)) << run.out;
  std::size_t lines = 0;
  for (std::size_t at = run.out.find(word); at != std::string::npos;
       at = run.out.find(word, at + 1))
    ++lines;
  EXPECT_EQ(lines, 2u) << run.out;
  for (char c : run.out) {
    const auto u = static_cast<unsigned char>(c);
    EXPECT_TRUE(c == '\n' || (u >= 0x20 && u < 0x7f)) << int(u);
  }
  EXPECT_TRUE(fs::is_directory(scratch.path() / dir));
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

// Faults at each step of the commit of the five files into DIR, with --force over an earlier
// case and into a new DIR: exit 0 means the new case, any other ending DIR as it was (put back
// by the next run after a kill or a refused undo), and no staging folder outlives the run or the
// next one. The renames are roug.dat, topo.wrf, korvel.cfg, preproc.cfg, frame.wkt.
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
      {"term_after_rename=5", 0, 0, nullptr, false},
      {"term_at_open=1", -1, SIGTERM, nullptr, false},
      {"term_at_open=3", -1, SIGTERM, nullptr, false},
      {"refuse_rename=2", 2, 0, "topo.wrf: cannot replace: Permission denied", false},
      // The last rename refused is a failure, the four before it undone.
      {"refuse_rename=4", 2, 0, "preproc.cfg: cannot replace: Permission denied", false},
      {"refuse_rename=5", 2, 0, "frame.wkt: cannot replace: Permission denied", false},
      {"refuse_link,refuse_rename=3", 2, 0, "korvel.cfg: cannot replace: Permission denied", false},
      {"refuse_rename_from=3", 2, 0, "The files are mixed: ", true},
      {"kill_after_rename=0", -1, SIGKILL, nullptr, true},
      {"kill_after_rename=2", -1, SIGKILL, nullptr, true},
      {"kill_after_rename=5", -1, SIGKILL, nullptr, true},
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
  // The whole output is compared, so nothing may be printed before or after the usage text.
  EXPECT_EQ(run.out, kCaseUsage);
  run = run_case_binary(scratch.path(), {"case", "--bogus"});
  EXPECT_EQ(run.exit_status, 2);
  EXPECT_EQ(run.err, "surfgen-case: unknown option '--bogus' (see surfgen-case --help)\n");
  // Covers both runs: neither the help nor the bad option may leave a file.
  EXPECT_TRUE(e2e::snapshot(scratch.path()).empty());
}

}  // namespace
}  // namespace surfgen::casegen
