#include "import/raster_import.h"

#include <gdal_utils.h>
#include <gtest/gtest.h>
#include <ogr_spatialref.h>

#include <array>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <memory>

#include "case_runner.h"
#include "import/gdal_handles.h"
#include "import/raster_fixtures.h"

namespace surfgen::import {
namespace {

namespace fs = std::filesystem;
using testing::RasterSpec;
using testing::write_raster;

// Keeps the three results of one import together, since import_raster returns only the status and
// fills grid and report through references. A test can then hold several imports side by side and
// compare them.
struct Imported {
  Status status = Status::ok();
  HeightGrid grid;
  RasterReport report;
};

// A footprint about the centre 0 (so its box is the given window).
std::optional<Footprint> box(Window w) {
  // The first two fields are the centre and the other four are offsets from it, so a centre of 0
  // makes the offsets absolute positions. The narrowing to float loses nothing for the whole
  // numbers used here, which are far below 2^24.
  return Footprint{0.0f, 0.0f, float(w.xmin), float(w.xmax), float(w.ymin), float(w.ymax)};
}

// Takes the options by value because it sets the raster name in them; the caller's copy stays as
// it was and can be changed and used again for the next run. With neither a footprint nor a window
// the whole raster is imported.
Imported run(const std::string& raster, ImportOptions o, std::optional<Footprint> footprint = {}) {
  Imported r;
  o.raster = raster;
  r.status = import_raster(o, footprint, r.grid, r.report);
  return r;
}

// 6 x 4 cells of 10 m, west edge 1000, north edge 2000: centres x 1005..1055, y 1995..1965.
class NorthUp : public ::testing::TestWithParam<const char*> {};

// The two nodata cells lie in opposite corner regions, so a grid left north first would show them
// in the wrong places. Raster cell (4, 3) must come out at z[4] in the southmost row, and cell (1,
// 0) at z[3 * 6 + 1] = z[19] in the northmost.
TEST_P(NorthUp, RowsSouthFirstAtCellCentresWithNodataMissing) {
  e2e::ScratchDir dir;
  RasterSpec fixture;
  fixture.driver = GetParam();
  fixture.value = [](int c, int r, int) {
    return (c == 1 && r == 0) || (c == 4 && r == 3) ? -9999.0 : 100.0 + c + 0.25 * r;
  };
  const std::string path =
      (dir.path() / (fixture.driver == "GTiff" ? "dem.tif" : "dem.asc")).string();
  ASSERT_TRUE(write_raster(path, fixture));

  Imported r = run(path, {});
  ASSERT_TRUE(r.status.is_ok()) << r.status.report();
  EXPECT_EQ(r.grid.x, (std::vector<double>{1005, 1015, 1025, 1035, 1045, 1055}));
  EXPECT_EQ(r.grid.y, (std::vector<double>{1965, 1975, 1985, 1995}));
  ASSERT_EQ(r.grid.z.size(), 24u);
  for (int j = 0; j < 4; ++j) {
    for (int i = 0; i < 6; ++i) {
      const int row = 3 - j;  // the raster's rows come north first
      const bool nodata = (i == 1 && row == 0) || (i == 4 && row == 3);
      // Exact comparison works because multiples of 0.25 of this size are exact in a float, and an
      // unwarped import does no arithmetic on the heights.
      EXPECT_EQ(r.grid.z[std::size_t(j * 6 + i)], nodata ? kMissing : float(100.0 + i + 0.25 * row))
          << i << "," << j;
    }
  }
  EXPECT_EQ(r.grid.missing, 2);
  EXPECT_EQ(r.report.dx, 10.0);
  EXPECT_EQ(r.report.dy, 10.0);
}

// Both formats run through the same expectations, so a difference that comes from the driver,
// binary or text, shows as a failure of just one instance.
INSTANTIATE_TEST_SUITE_P(Formats, NorthUp, ::testing::Values("GTiff", "AAIGrid"));

TEST(ImportRaster, FootprintPlusTwoCellsOfMargin) {
  e2e::ScratchDir dir;
  RasterSpec fixture;
  fixture.width = 20;
  fixture.height = 20;
  const std::string path = (dir.path() / "dem.tif").string();
  ASSERT_TRUE(write_raster(path, fixture));
  // Centres x 1005..1195, y 1805..1995; footprint x 1050..1100, y 1900..1930.
  Imported r = run(path, {}, box(Window{1050, 1900, 1100, 1930}));
  ASSERT_TRUE(r.status.is_ok()) << r.status.report();
  // The margin is added first, then the extent is widened to the nodes at or just past it. In x,
  // 1050 - 20 = 1030 falls between the centres 1025 and 1035 and takes 1025, and 1100 + 20 = 1120
  // takes 1125. In y, 1880 takes 1875 and 1950 takes 1955.
  EXPECT_EQ(r.grid.x.front(), 1025.0);
  EXPECT_EQ(r.grid.x.back(), 1125.0);
  EXPECT_EQ(r.grid.y.front(), 1875.0);
  EXPECT_EQ(r.grid.y.back(), 1955.0);
  // Row j = 0 is raster row 12 (y 1875), column i = 0 raster column 2.
  EXPECT_EQ(r.grid.z[0], float(100.0 + 2 + 0.25 * 12));

  ImportOptions meso;
  meso.kind = GridKind::meso;  // a tenth of the footprint: 5 m in x, 3 m in y
  Imported m = run(path, meso, box(Window{1050, 1900, 1100, 1930}));
  ASSERT_TRUE(m.status.is_ok()) << m.status.report();
  // 1050 - 5 = 1045 is itself a cell centre, so it is taken as it is with no further node outside
  // it; the same holds for 1105 in the east. In y, 1900 - 3 = 1897 goes out to 1895, and 1933 to
  // 1935.
  EXPECT_EQ(m.grid.x.front(), 1045.0);
  EXPECT_EQ(m.grid.x.back(), 1105.0);
  EXPECT_EQ(m.grid.y.front(), 1895.0);
  EXPECT_EQ(m.grid.y.back(), 1935.0);

  ImportOptions window;
  window.window = Window{1010, 1810, 1020, 1820};  // overrides the footprint and its margin
  Imported w = run(path, window, box(Window{1050, 1900, 1100, 1930}));
  ASSERT_TRUE(w.status.is_ok()) << w.status.report();
  // No margin is added to a window. Its bounds 1010 and 1020 lie between centres, so it goes out
  // to 1005 and 1025 and no further; two cells of margin would have reached for 985 and 1045.
  EXPECT_EQ(w.grid.x, (std::vector<double>{1005, 1015, 1025}));
  EXPECT_EQ(w.grid.y, (std::vector<double>{1805, 1815, 1825}));
}

TEST(ImportRaster, ExtentBeyondTheRasterNamesTheSide) {
  e2e::ScratchDir dir;
  RasterSpec fixture;
  const std::string path = (dir.path() / "dem.tif").string();
  ASSERT_TRUE(write_raster(path, fixture));
  // Centres x 1005..1055, y 1965..1995; edges x 1000..1060, y 1960..2000.
  Imported r = run(path, {}, box(Window{990, 1970, 1050, 2020}));
  ASSERT_FALSE(r.status.is_ok());
  // The shortfall is measured from the footprint itself, without the margin: 1005 - 990 = 15 m in
  // the west and 2020 - 1995 = 25 m in the north. East and south are covered and so are not named,
  // although the two cells of margin would pass the raster there as well.
  EXPECT_EQ(r.status.exit_status(), kExitIo);
  EXPECT_NE(r.status.report().find("the raster's outermost cell centres fall short of the case's "
                                   "footprint: west by 15 m, north by 25 m; the raster covers x "
                                   "1005 .. 1055, y 1965 .. 1995 (its outermost nodes) in the "
                                   "case frame (pass --allow-partial"),
            std::string::npos)
      << r.status.report();

  ImportOptions partial;
  partial.allow_partial = true;
  Imported p = run(path, partial, box(Window{990, 1970, 1050, 2020}));
  ASSERT_TRUE(p.status.is_ok()) << p.status.report();
  // With the shortfall accepted, the grid ends at the raster's own outermost centres; no nodes are
  // made up beyond them. What would have been the error is kept in report.partial instead, so that
  // the summary can still tell it.
  EXPECT_EQ(p.grid.x.front(), 1005.0);
  EXPECT_EQ(p.grid.y.back(), 1995.0);
  EXPECT_EQ(p.report.partial,
            "the case's footprint is not covered by the raster's outermost cell centres: "
            "west by 15 m, north by 25 m");

  // A window is measured against the raster's edges: its own bounds give every cell centre.
  ImportOptions bounds;
  // Measured against the cell centres, as a footprint is, this window would fall short by half a
  // cell, 5 m, on each side. The edges are used so that a raster's own bounds can be given as the
  // window.
  bounds.window = Window{1000, 1960, 1060, 2000};
  Imported whole = run(path, bounds);
  ASSERT_TRUE(whole.status.is_ok()) << whole.status.report();
  EXPECT_EQ(whole.grid.x, (std::vector<double>{1005, 1015, 1025, 1035, 1045, 1055}));
  EXPECT_EQ(whole.grid.y, (std::vector<double>{1965, 1975, 1985, 1995}));

  // One cell too far in the west and one in the north: 1000 - 990 and 2010 - 2000 give the 10 m
  // named for each side.
  bounds.window = Window{990, 1960, 1060, 2010};
  Imported beyond = run(path, bounds);
  ASSERT_FALSE(beyond.status.is_ok());
  EXPECT_NE(beyond.status.report().find(
                "the raster's edges fall short of the window: west by 10 m, north by 10 m"),
            std::string::npos)
      << beyond.status.report();
}

TEST(ImportRaster, DegreesNeedAProjectedFrame) {
  e2e::ScratchDir dir;
  RasterSpec fixture;
  fixture.srs = "EPSG:4326";
  fixture.west = 17.5;  // 2.5 degrees east of the zone's central meridian: the raster turns
  fixture.north = 46.0;
  fixture.cell_x = fixture.cell_y = 0.001;
  fixture.width = 40;
  fixture.height = 30;
  fixture.has_nodata = false;
  const std::string path = (dir.path() / "geo.tif").string();
  ASSERT_TRUE(write_raster(path, fixture));

  // Without a target frame the cell size would be 0.001 degrees and not a length, so the import
  // has to stop and name the option that helps.
  Imported refused = run(path, {});
  ASSERT_FALSE(refused.status.is_ok());
  const std::string& why = refused.status.report();
  EXPECT_NE(why.find("is in geographic coordinates"), std::string::npos) << why;
  EXPECT_NE(why.find("the surface is built in metres: pass --t-srs utm"), std::string::npos) << why;

  ImportOptions utm;
  // The zone is not given and has to follow from where the raster lies. Its centre is at 17.5 + 40
  // * 0.001 / 2 = 17.52 E, and zone 33 spans 12 to 18 E.
  utm.t_srs = "utm";
  Imported r = run(path, utm);
  ASSERT_TRUE(r.status.is_ok()) << r.status.report();
  EXPECT_NE(r.report.frame.find("UTM zone 33N, warped with bilinear"), std::string::npos)
      << r.report.frame;
  // The centre, 17.52 E 45.985 N, lies at 695180 E 5095469 N in zone 33.
  EXPECT_NEAR(0.5 * (r.grid.x.front() + r.grid.x.back()), 695180.0, 100.0);
  EXPECT_NEAR(0.5 * (r.grid.y.front() + r.grid.y.back()), 5095469.0, 100.0);
  for (std::size_t k = 1; k < r.grid.x.size(); ++k) EXPECT_GT(r.grid.x[k], r.grid.x[k - 1]);
  for (std::size_t k = 1; k < r.grid.y.size(); ++k) EXPECT_GT(r.grid.y[k], r.grid.y[k - 1]);
  // The north-west corner falls outside the turned raster: filled with the missing height.
  EXPECT_GT(r.grid.missing, 0);
  // The grid is the upright box around a raster turned by about two degrees, so only thin wedges
  // along its sides may be missing. A larger share would mean that the extent or the warp is off.
  EXPECT_LT(r.grid.missing, std::int64_t(r.grid.z.size()) / 4);
  // A bilinear blend stays within the range of the cells it mixes, here 100 to 100 + 39 + 0.25 *
  // 29 = 146.25. A height outside it would show that the missing height had been mixed into its
  // neighbours.
  for (float z : r.grid.z) EXPECT_TRUE(z == kMissing || (z >= 100.0f && z <= 147.5f)) << z;

  ImportOptions epsg;
  epsg.t_srs = "EPSG:32633";
  // Naming the zone outright must give the very same heights as the zone chosen by utm, which ties
  // the two ways of giving the frame together.
  Imported same = run(path, epsg);
  ASSERT_TRUE(same.status.is_ok()) << same.status.report();
  EXPECT_EQ(same.grid.z, r.grid.z);
}

std::string wkt_of_code(int epsg) {
  OGRSpatialReference s;
  s.importFromEPSG(epsg);
  return wkt_of(s) + "\n";
}

// Without --t-srs the import takes the frame the case records in frame.wkt; a frame (recorded or
// named) that is the raster's own gives its own cells; --t-srs utm is the zone of the case
// centre, not of the raster's.
TEST(ImportRaster, TheCaseFrameFromItsFileAndTheZoneOfItsCentre) {
  e2e::ScratchDir dir;
  RasterSpec geo;  // 5.5 to 6.5 E: the raster's centre in zone 32, its western part in 31
  geo.srs = "EPSG:4326";
  geo.west = 5.5;
  geo.north = 45.5;
  geo.width = geo.height = 100;
  geo.cell_x = geo.cell_y = 0.01;
  geo.has_nodata = false;
  const std::string lonlat = (dir.path() / "geo.tif").string();
  ASSERT_TRUE(write_raster(lonlat, geo));
  RasterSpec own;  // EPSG:32633, 10 m cells
  own.width = own.height = 20;
  const std::string projected = (dir.path() / "utm.tif").string();
  ASSERT_TRUE(write_raster(projected, own));
  const fs::path with_file = dir.path() / "case", without = dir.path() / "bare";
  fs::create_directories(with_file);
  fs::create_directories(without);

  // A case at 5.8 E 45 N in zone 31: x 684266, y 4985823 there.
  double cx = 5.8, cy = 45.0;
  OGRSpatialReference ll, z31;
  ll.importFromEPSG(4326);
  z31.importFromEPSG(32631);
  ll.SetAxisMappingStrategy(OAMS_TRADITIONAL_GIS_ORDER);
  z31.SetAxisMappingStrategy(OAMS_TRADITIONAL_GIS_ORDER);
  std::unique_ptr<OGRCoordinateTransformation>(OGRCreateCoordinateTransformation(&ll, &z31))
      ->Transform(1, &cx, &cy);
  const std::optional<Footprint> around{
      Footprint{float(cx), float(cy), -3000.0f, 3000.0f, -3000.0f, 3000.0f}};
  std::ofstream(with_file / "frame.wkt") << wkt_of_code(32631);

  ImportOptions recorded;
  recorded.case_dir = with_file.string();
  Imported from_file = run(lonlat, recorded, around);
  ASSERT_TRUE(from_file.status.is_ok()) << from_file.status.report();
  EXPECT_NE(from_file.report.frame.find("UTM zone 31N, warped"), std::string::npos)
      << from_file.report.frame;
  ImportOptions utm = recorded;
  utm.t_srs = "utm";
  Imported zone = run(lonlat, utm, around);
  ASSERT_TRUE(zone.status.is_ok()) << zone.status.report();
  EXPECT_NE(zone.report.frame.find("UTM zone 31N"), std::string::npos) << zone.report.frame;
  EXPECT_EQ(zone.grid.z, from_file.grid.z);
  // Without the file the case frame is unknown: the raster's centre picks zone 32, where the
  // case lies outside the raster.
  utm.case_dir = without.string();
  Imported guessed = run(lonlat, utm);
  ASSERT_TRUE(guessed.status.is_ok()) << guessed.status.report();
  EXPECT_NE(guessed.report.frame.find("UTM zone 32N"), std::string::npos) << guessed.report.frame;

  // The raster's own frame, named or recorded: its own cells, not a warp.
  Imported plain_run = run(projected, {});
  ASSERT_TRUE(plain_run.status.is_ok()) << plain_run.status.report();
  ImportOptions named;
  named.t_srs = "EPSG:32633";
  ImportOptions own_file;
  own_file.case_dir = without.string();
  std::ofstream(without / "frame.wkt") << wkt_of_code(32633);
  for (const ImportOptions& o : {named, own_file}) {
    Imported r = run(projected, o);
    ASSERT_TRUE(r.status.is_ok()) << r.status.report();
    EXPECT_FALSE(r.report.warped) << r.report.frame;
    EXPECT_EQ(r.report.frame, "WGS 84 / UTM zone 33N");
    EXPECT_EQ(r.grid.x, plain_run.grid.x);
    EXPECT_EQ(r.grid.y, plain_run.grid.y);
    EXPECT_EQ(r.grid.z, plain_run.grid.z);
  }
  // A frame file that is no frame is refused, by name.
  std::ofstream(without / "frame.wkt") << "PROJCS[nonsense\n";
  Imported bad = run(projected, own_file);
  ASSERT_FALSE(bad.status.is_ok());
  EXPECT_NE(bad.status.report().find("bare/frame.wkt: not a frame GDAL reads"), std::string::npos)
      << bad.status.report();
}

TEST(ImportRaster, ResamplingOnAlignedCellsAndBandChoice) {
  e2e::ScratchDir dir;
  RasterSpec fixture;
  fixture.width = 8;
  fixture.height = 8;
  fixture.bands = 2;
  // Band 1 is flat at 1, so reading it in place of band 2 could not give the averages expected
  // below. In band 2 the tens come from the column and the units from the row, so an error along
  // either axis can be told apart.
  fixture.value = [](int c, int r, int b) { return b == 1 ? 1.0 : 10.0 * c + r; };
  const std::string path = (dir.path() / "dem.tif").string();
  ASSERT_TRUE(write_raster(path, fixture));

  ImportOptions o;
  o.band = 2;
  o.res_x = 20.0;
  o.res_y = 40.0;
  // Each 20 x 40 m node cell covers exactly 2 x 4 raster cells, so the average is a plain mean of
  // eight values and can be worked out by hand.
  o.resampling = "average";
  Imported r = run(path, o);
  ASSERT_TRUE(r.status.is_ok()) << r.status.report();
  // Cells with edges on multiples of the spacing: x 1000..1080 by 20, y 1920..2000 by 40.
  EXPECT_EQ(r.grid.x, (std::vector<double>{1010, 1030, 1050, 1070}));
  EXPECT_EQ(r.grid.y, (std::vector<double>{1940, 1980}));
  // The south-west cell averages columns 0-1 and rows 4-7: 5 + 5.5.
  EXPECT_FLOAT_EQ(r.grid.z[0], 10.5f);
  // The rows of this grid have four nodes, so 4 + 3 is the last node of the second, northern row:
  // the north-east cell.
  EXPECT_FLOAT_EQ(r.grid.z[4 + 3], 65.0f + 1.5f);  // columns 6-7, rows 0-3

  o.band = 3;
  Imported bad = run(path, o);
  ASSERT_FALSE(bad.status.is_ok());
  EXPECT_NE(bad.status.report().find("has 2 band(s); --band 3 does not exist"), std::string::npos);
}

TEST(ImportRaster, MosaicOfTilesReadsAsOne) {
  e2e::ScratchDir dir;
  RasterSpec west, east;
  // The west tile ends at 1000 + 6 * 10 = 1060, so the two tiles touch without a gap or an overlap
  // and together make 12 columns.
  east.west = 1060.0;
  east.value = [](int c, int r, int) { return 200.0 + c + 0.25 * r; };
  const std::string a = (dir.path() / "a.tif").string(), b = (dir.path() / "b.tif").string();
  ASSERT_TRUE(write_raster(a, west) && write_raster(b, east));
  const char* tiles[] = {a.c_str(), b.c_str()};
  const std::string vrt = (dir.path() / "both.vrt").string();
  // The tiles are passed by name, so the array of open datasets is null. The pointers belong to a
  // and b, which have to live until the call returns.
  GDALDatasetH mosaic = GDALBuildVRT(vrt.c_str(), 2, nullptr, tiles, nullptr, nullptr);
  ASSERT_NE(mosaic, nullptr);
  // Closing the handle writes the mosaic's description to disk. The import opens it by name, so it
  // has to be closed first.
  GDALClose(mosaic);

  Imported r = run(vrt, {});
  ASSERT_TRUE(r.status.is_ok()) << r.status.report();
  ASSERT_EQ(r.grid.x.size(), 12u);
  EXPECT_EQ(r.grid.x.back(), 1115.0);
  // Nodes 5 and 6 of the southmost row are neighbours across the seam, at x 1055 and 1065. They
  // hold 105.75 from the west tile's last column and 200.75 from the east tile's first.
  EXPECT_EQ(r.grid.z[5], float(100.0 + 5 + 0.25 * 3));
  EXPECT_EQ(r.grid.z[6], float(200.0 + 0 + 0.25 * 3));
}

TEST(ImportRaster, NetcdfVariablesBySubdatasetName) {
  e2e::ScratchDir dir;
  RasterSpec fixture;
  fixture.driver = "netCDF";
  fixture.bands = 2;  // two variables, Band1 and Band2
  fixture.value = [](int c, int r, int b) { return 10.0 * b + c + 0.25 * r; };
  const std::string path = (dir.path() / "model.nc").string();
  ASSERT_TRUE(write_raster(path, fixture));

  // The file name alone does not say which variable is meant, so the import refuses rather than
  // pick one. The message lists the names in the form that can be passed back as the raster, which
  // the second run below does.
  Imported whole = run(path, {});
  ASSERT_FALSE(whole.status.is_ok());
  EXPECT_NE(whole.status.report().find(
                "holds several variables; name one of them as the raster: NETCDF:\"" + path +
                "\":Band1 NETCDF:\"" + path + "\":Band2"),
            std::string::npos)
      << whole.status.report();

  Imported r = run("NETCDF:\"" + path + "\":Band2", {});
  ASSERT_TRUE(r.status.is_ok()) << r.status.report();
  EXPECT_EQ(r.grid.y, (std::vector<double>{1965, 1975, 1985, 1995}));
  EXPECT_EQ(r.grid.z[0], float(20.0 + 0 + 0.25 * 3));  // south-west: the last row written
  // The last node is the north-east corner, 25 from column 5 of row 0. With the south-west value
  // above it fixes the direction of both axes, and the 20 in each shows that Band2 was read and
  // not Band1.
  EXPECT_EQ(r.grid.z[23], float(20.0 + 5 + 0.25 * 0));
}

TEST(ImportRaster, UnreadableInputsSayWhy) {
  e2e::ScratchDir dir;
  RasterSpec fixture;
  fixture.srs.clear();
  const std::string bare = (dir.path() / "bare.tif").string();
  ASSERT_TRUE(write_raster(bare, fixture));
  const std::string framed = (dir.path() / "framed.tif").string();
  ASSERT_TRUE(write_raster(framed, RasterSpec{}));
  // Builds options that differ from the defaults only in the target frame.
  const auto to = [](const char* srs) {
    ImportOptions o;
    o.t_srs = srs;
    return o;
  };
  const ImportOptions warp = to("EPSG:32633");
  // All the imports run while the table is being built, and the loop below only compares their
  // messages. Each text is just a part of the whole report, long enough to tell the cause from the
  // others.
  const std::pair<Imported, const char*> table[] = {
      {run((dir.path() / "none.tif").string(), {}), "none.tif: cannot open as a raster"},
      {run(bare, warp), "bare.tif: names no coordinate frame, so it cannot be warped"},
      {run(bare, to("EPSG:4326")), "names no coordinate frame"},
      {run(framed, to("bogus")),
       "framed.tif: --t-srs bogus is not a frame GDAL knows; give EPSG:NNNN, a PROJ string "
       "(+proj=utm +zone=33 +datum=WGS84), WKT, or utm"},
      {run(framed, to("EPSG:999999")),
       "--t-srs EPSG:999999 is not a frame GDAL knows (PROJ: proj_create_from_database: crs not "
       "found); give EPSG:NNNN"},
      {run(bare, {}, box(Window{1200, 1200, 1300, 1300})),
       "bare.tif: lies wholly outside the case's footprint (x 1200 .. 1300, y 1200 .. 1300): the "
       "raster covers x 1005 .. 1055, y 1965 .. 1995 (its outermost nodes) in the case frame"},
      {run(bare,
           [] {
             ImportOptions o;
             // The window starts right on the last column's centre, 1055, so no column further
             // west is taken, and nothing lies east of it: one column by four rows. It also passes
             // the raster's edge at 1060 by 40 m, which is why allow_partial is set; otherwise
             // that shortfall alone would refuse the import.
             o.window = Window{1055, 1965, 1100, 1995};
             o.allow_partial = true;
             return o;
           }()),
       "gives only 1 x 4 nodes over the extent; a terrain grid needs 2 x 2 at least"},
  };
  for (const auto& [r, want] : table) {
    ASSERT_FALSE(r.status.is_ok()) << want;
    EXPECT_NE(r.status.report().find(want), std::string::npos) << r.status.report();
  }
  // A raster without a frame is taken as already in the case frame.
  Imported r = run(bare, {});
  ASSERT_TRUE(r.status.is_ok()) << r.status.report();
  EXPECT_EQ(r.report.frame, "the raster's own coordinates (it names no frame)");
}

// The margin around the footprint on each side: two cells (fine), a tenth of the footprint's
// own width and height (meso), or --margin for both.
TEST(ImportRaster, MarginsOnEachSide) {
  e2e::ScratchDir dir;
  RasterSpec fixture;
  // Wide enough for the largest margin tried: 1350 + 45 = 1395 is the last column's centre, so no
  // row of the table runs past the raster.
  fixture.width = 40;  // centres x 1005..1395, y 1805..1995
  fixture.height = 20;
  const std::string path = (dir.path() / "dem.tif").string();
  ASSERT_TRUE(write_raster(path, fixture));
  const Window footprint{1050, 1900, 1350, 1930};  // 300 m wide, 30 m high
  struct Row {
    const char* what;
    GridKind kind;
    // Unset and 0 are different cases: unset takes the default margin of the grid kind, while 0
    // asks for none.
    std::optional<double> margin;
    Window nodes;  // the outermost nodes written
  };
  // As an example, meso gives 1050 - 30 = 1020, which goes out to the centre 1015, and 1900 - 3 =
  // 1897, which goes out to 1895. Without a margin 1050 still goes out to 1045, so that nodes
  // enclose the footprint. With 45 m all four bounds fall on centres and are taken unchanged.
  const Row table[] = {
      {"fine: two cells", GridKind::fine, {}, {1025, 1875, 1375, 1955}},
      {"meso: 30 m in x, 3 m in y", GridKind::meso, {}, {1015, 1895, 1385, 1935}},
      {"fine --margin 0", GridKind::fine, 0.0, {1045, 1895, 1355, 1935}},
      {"fine --margin 45", GridKind::fine, 45.0, {1005, 1855, 1395, 1975}},
      {"meso --margin 0", GridKind::meso, 0.0, {1045, 1895, 1355, 1935}},
  };
  for (const Row& row : table) {
    SCOPED_TRACE(row.what);
    ImportOptions o;
    o.kind = row.kind;
    o.margin = row.margin;
    Imported r = run(path, o, box(footprint));
    ASSERT_TRUE(r.status.is_ok()) << r.status.report();
    EXPECT_EQ(r.grid.x.front(), row.nodes.xmin);
    EXPECT_EQ(r.grid.y.front(), row.nodes.ymin);
    EXPECT_EQ(r.grid.x.back(), row.nodes.xmax);
    EXPECT_EQ(r.grid.y.back(), row.nodes.ymax);
  }
}

// Over a footprint inside the raster, each layout gives the same cells: those around the
// footprint, each with its own value.
TEST(ImportRaster, EveryLayoutGivesTheCellsAroundTheFootprint) {
  e2e::ScratchDir dir;
  struct Row {
    const char* what;
    int cols, rows;
    // In GDAL's order: x = gt[0] + column * gt[1] + row * gt[2] and y = gt[3] + column * gt[4] +
    // row * gt[5], with gt[0] and gt[3] at the outer corner of the first cell. In the transposed
    // layouts the columns run along y, so cols and rows are exchanged to cover the same ground.
    std::array<double, 6> gt;
  };
  // 20 x 16 cells of 10 m over x 1000.3..1200.3, y 1840.7..2000.7.
  const Row table[] = {
      {"north-up", 20, 16, {1000.3, 10, 0, 2000.7, 0, -10}},
      {"south-up", 20, 16, {1000.3, 10, 0, 1840.7, 0, 10}},
      {"east to west", 20, 16, {1200.3, -10, 0, 2000.7, 0, -10}},
      {"east to west, south-up", 20, 16, {1200.3, -10, 0, 1840.7, 0, 10}},
      {"transposed", 16, 20, {1000.3, 0, 10, 2000.7, -10, 0}},
      {"transposed, flipped", 16, 20, {1200.3, 0, -10, 1840.7, 10, 0}},
  };
  for (const Row& row : table) {
    SCOPED_TRACE(row.what);
    RasterSpec fixture;
    fixture.width = row.cols;
    fixture.height = row.rows;
    fixture.geotransform = row.gt;
    fixture.has_nodata = false;
    // With fewer than 100 columns each cell gets a number of its own, so a node that took its
    // height from another cell cannot match by chance. Steps of 0.25 per row would not do here:
    // four rows would equal one column.
    fixture.value = [](int c, int r, int) { return c + 100.0 * r; };
    const std::string path = (dir.path() / "dem.tif").string();
    ASSERT_TRUE(write_raster(path, fixture));
    // Two cells of margin: x 1030..1120, y 1880..1950.
    Imported r = run(path, {}, box(Window{1050, 1900, 1100, 1930}));
    ASSERT_TRUE(r.status.is_ok()) << r.status.report();
    ASSERT_EQ(r.grid.x.size(), 11u);
    ASSERT_EQ(r.grid.y.size(), 9u);
    EXPECT_NEAR(r.grid.x.front(), 1025.3, 1e-9);
    EXPECT_NEAR(r.grid.y.front(), 1875.7, 1e-9);
    const auto& g = row.gt;
    for (std::size_t j = 0; j < r.grid.y.size(); ++j) {
      for (std::size_t i = 0; i < r.grid.x.size(); ++i) {
        // Finds the node's cell by trying every cell centre the geotransform gives, without
        // relying on the importer's own flips. For the north-up layout, node (0, 0) at 1025.3,
        // 1875.7 is 1000.3 + 2.5 * 10 and 2000.7 - 12.5 * 10, so column 2, row 12, with the value
        // 1202.
        int found = 0;
        for (int c = 0; c < row.cols; ++c) {
          for (int rr = 0; rr < row.rows; ++rr) {
            const double x = g[0] + (c + 0.5) * g[1] + (rr + 0.5) * g[2];
            const double y = g[3] + (c + 0.5) * g[4] + (rr + 0.5) * g[5];
            if (std::fabs(x - r.grid.x[i]) > 1e-6 || std::fabs(y - r.grid.y[j]) > 1e-6) continue;
            ++found;
            EXPECT_EQ(r.grid.z[j * r.grid.x.size() + i], float(c + 100.0 * rr)) << i << "," << j;
          }
        }
        // None would mean a node off the cell centres, as a warp onto other positions would give.
        // The check also keeps the height comparison above from being skipped unnoticed.
        EXPECT_EQ(found, 1) << "node " << i << "," << j;
      }
    }
  }
}

// Every layout of rows and columns along the frame's axes gives the raster's own cell centres
// and values, whatever the origin; a turned geotransform is warped.
TEST(ImportRaster, FlippedAndTransposedRastersKeepTheirCells) {
  e2e::ScratchDir dir;
  struct Row {
    const char* what;
    std::array<double, 6> gt;
  };
  // Origins off the 10 m grid, so that a warp onto multiples of the spacing would show.
  const Row table[] = {
      {"north-up", {1000.3, 10, 0, 2000.7, 0, -10}},
      {"south-up", {1000.3, 10, 0, 1970.7, 0, 10}},
      {"east to west", {1040.3, -10, 0, 2000.7, 0, -10}},
      {"east to west, south-up", {1040.3, -10, 0, 1970.7, 0, 10}},
      {"transposed", {1000.3, 0, 10, 2000.7, -10, 0}},
      {"transposed, flipped", {1030.3, 0, -10, 1960.7, 10, 0}},
  };
  for (const Row& row : table) {
    SCOPED_TRACE(row.what);
    RasterSpec fixture;
    fixture.width = 4;
    fixture.height = 3;
    fixture.geotransform = row.gt;
    fixture.value = [](int c, int r, int) { return 100.0 + c + 0.25 * r; };
    const std::string path = (dir.path() / "dem.tif").string();
    ASSERT_TRUE(write_raster(path, fixture));
    Imported r = run(path, {});
    ASSERT_TRUE(r.status.is_ok()) << r.status.report();
    // The heights alone might survive a warp that happens to land on the centres, so the frame
    // text is checked as well for having taken the direct path.
    EXPECT_EQ(r.report.frame.find("warped"), std::string::npos) << r.report.frame;
    // The product is compared because the transposed layouts give 3 x 4 nodes where the others
    // give 4 x 3.
    ASSERT_EQ(r.grid.x.size() * r.grid.y.size(), 12u);  // no row or column lost
    for (std::size_t k = 1; k < r.grid.x.size(); ++k) EXPECT_GT(r.grid.x[k], r.grid.x[k - 1]);
    for (std::size_t k = 1; k < r.grid.y.size(); ++k) EXPECT_GT(r.grid.y[k], r.grid.y[k - 1]);
    // Each node is the centre of one cell, and holds that cell's value.
    const auto& g = row.gt;
    for (std::size_t j = 0; j < r.grid.y.size(); ++j) {
      for (std::size_t i = 0; i < r.grid.x.size(); ++i) {
        int found = 0;
        for (int c = 0; c < 4; ++c) {
          for (int rr = 0; rr < 3; ++rr) {
            const double x = g[0] + (c + 0.5) * g[1] + (rr + 0.5) * g[2];
            const double y = g[3] + (c + 0.5) * g[4] + (rr + 0.5) * g[5];
            if (std::fabs(x - r.grid.x[i]) > 1e-6 || std::fabs(y - r.grid.y[j]) > 1e-6) continue;
            ++found;
            EXPECT_EQ(r.grid.z[j * r.grid.x.size() + i], float(100.0 + c + 0.25 * rr))
                << i << "," << j;
          }
        }
        EXPECT_EQ(found, 1) << "node " << i << "," << j << " at " << r.grid.x[i] << " "
                            << r.grid.y[j];
      }
    }
  }
  RasterSpec skewed;
  // One cell along a row moves 10 m in x and also 1 m in y, so neither rows nor columns follow an
  // axis. No flip or exchange can put these cells onto an upright grid, and a warp is needed.
  skewed.geotransform = std::array<double, 6>{1000, 10, 1, 2000, 1, -10};
  const std::string path = (dir.path() / "skewed.tif").string();
  ASSERT_TRUE(write_raster(path, skewed));
  Imported r = run(path, {});
  ASSERT_TRUE(r.status.is_ok()) << r.status.report();
  EXPECT_NE(r.report.frame.find("warped with bilinear"), std::string::npos) << r.report.frame;
}

// A warp samples each node exactly where it is written: a plane in longitude and latitude,
// which bilinear resampling reproduces, comes back at every inner node to float precision.
// GDAL's approximate transformer (0.125 cell) is off by nearly 3 cm here.
TEST(ImportRaster, WarpSamplesAtTheWrittenPositions) {
  e2e::ScratchDir dir;
  RasterSpec fixture;
  fixture.srs = "EPSG:4326";
  fixture.width = fixture.height = 200;
  fixture.cell_x = fixture.cell_y = 0.01;
  fixture.west = 19.0;  // 4 to 6 degrees east of zone 33's meridian
  fixture.north = 48.0;
  fixture.has_nodata = false;
  const auto plane = [](double lon, double lat) {
    return 100.0 + 100.0 * (lon - 19.0) + 50.0 * (lat - 46.0);
  };
  // Gives each cell the plane's value at its centre, hence the half cells. Taken at the corners,
  // the heights would be shifted by half a cell and the comparison below would fail everywhere.
  fixture.value = [&plane](int c, int r, int) {
    return plane(19.0 + (c + 0.5) * 0.01, 48.0 - (r + 0.5) * 0.01);
  };
  const std::string path = (dir.path() / "plane.tif").string();
  ASSERT_TRUE(write_raster(path, fixture));
  ImportOptions o;
  o.t_srs = "EPSG:32633";
  o.res_x = o.res_y = 500.0;  // finer than the raster: bilinear takes just the four cells around
  Imported r = run(path, o);
  ASSERT_TRUE(r.status.is_ok()) << r.status.report();

  OGRSpatialReference from, to;
  from.importFromEPSG(32633);
  to.importFromEPSG(4326);
  // Makes longitude come first and latitude second. In the order EPSG:4326 itself defines,
  // latitude would come first and plane(x, y) would get its arguments exchanged. It has to be set
  // before the transformation is created from the two frames.
  from.SetAxisMappingStrategy(OAMS_TRADITIONAL_GIS_ORDER);
  to.SetAxisMappingStrategy(OAMS_TRADITIONAL_GIS_ORDER);
  std::unique_ptr<OGRCoordinateTransformation> back(OGRCreateCoordinateTransformation(&from, &to));
  ASSERT_TRUE(back);
  int inner = 0;
  double worst = 0.0;
  for (std::size_t j = 0; j < r.grid.y.size(); ++j) {
    for (std::size_t i = 0; i < r.grid.x.size(); ++i) {
      // Heights are judged at the positions after rounding to float. Northings here are above 2^22
      // = 4194304, where floats are 0.5 m apart, so a node can move by up to 0.25 m. Transform
      // then overwrites x and y with longitude and latitude.
      double x = float(r.grid.x[i]), y = float(r.grid.y[j]);  // as written
      ASSERT_TRUE(back->Transform(1, &x, &y));
      // Away from the raster's border, where bilinear has all four cells.
      if (x < 19.01 || x > 20.99 || y < 46.01 || y > 47.99) continue;
      ++inner;
      const float z = r.grid.z[j * r.grid.x.size() + i];
      ASSERT_NE(z, kMissing) << i << "," << j;
      worst = std::max(worst, std::fabs(double(z) - plane(x, y)));
    }
  }
  // If the border test skipped every node, worst would stay 0 and the next check would pass
  // without having compared anything.
  EXPECT_GT(inner, 50000);
  // Leaves room for float rounding of heights and positions, yet is more than ten times below the
  // nearly 3 cm of the approximate transformer.
  EXPECT_LT(worst, 2e-3);
}

TEST(ImportRaster, NodataOverTheFootprintCountedOrRefused) {
  e2e::ScratchDir dir;
  RasterSpec fixture;
  fixture.width = fixture.height = 10;  // centres x 1005..1095, y 1905..1995
  fixture.value = [](int c, int r, int) {
    return c < 5 || (c == 7 && r == 4) ? -9999.0 : 100.0 + c + 0.25 * r;
  };
  const std::string path = (dir.path() / "dem.tif").string();
  ASSERT_TRUE(write_raster(path, fixture));

  // Within the nodata columns (nodes 1005..1045 around it): nothing to write.
  Imported none = run(path, {}, box(Window{1012, 1920, 1038, 1980}));
  ASSERT_FALSE(none.status.is_ok());
  EXPECT_EQ(none.status.exit_status(), kExitIo);
  EXPECT_NE(none.status.report().find("holds no data over the case's footprint: all 40 nodes "
                                      "there are nodata (pass --allow-partial"),
            std::string::npos)
      << none.status.report();

  // --allow-partial writes it, every node missing.
  ImportOptions partial;
  partial.allow_partial = true;
  Imported written = run(path, partial, box(Window{1012, 1920, 1038, 1980}));
  ASSERT_TRUE(written.status.is_ok()) << written.status.report();
  EXPECT_EQ(written.report.missing_over, 40);
  EXPECT_EQ(written.report.nodes_over, 40);
  EXPECT_GE(written.grid.missing, 40);

  // Across the border of the data and around the hole at column 7, row 4 (y 1955).
  Imported some = run(path, {}, box(Window{1042, 1950, 1078, 1960}));
  ASSERT_TRUE(some.status.is_ok()) << some.status.report();
  EXPECT_EQ(some.report.nodes_over, 6 * 3);  // x 1035..1085, y 1945..1965
  EXPECT_EQ(some.report.missing_over, 2 * 3 + 1);
  EXPECT_EQ(some.report.missing_extent.xmin, 1035.0);
  EXPECT_EQ(some.report.missing_extent.xmax, 1075.0);
  EXPECT_EQ(some.report.missing_extent.ymin, 1945.0);
  EXPECT_EQ(some.report.missing_extent.ymax, 1965.0);

  // A footprint whose sides are nodes: the node on a side is the outermost one surfgen uses, so
  // the nodata column just west of x 1055 and the column east of 1085 are not over it.
  Imported on_nodes = run(path, {}, box(Window{1055, 1950, 1085, 1960}));
  ASSERT_TRUE(on_nodes.status.is_ok()) << on_nodes.status.report();
  EXPECT_EQ(on_nodes.report.nodes_over, 4 * 3);
  EXPECT_EQ(on_nodes.report.missing_over, 1);

  ImportOptions fill;
  fill.fill_nodata = true;  // four cells: the hole, and the first four nodata columns' edge
  Imported filled = run(path, fill, box(Window{1042, 1950, 1078, 1960}));
  ASSERT_TRUE(filled.status.is_ok()) << filled.status.report();
  EXPECT_GT(filled.report.filled, 1);
  EXPECT_EQ(filled.report.filled + filled.report.unfilled, 5 * 10 + 1);
  EXPECT_EQ(filled.report.missing_over, 0);
  const float hole = filled.grid.z[1 * filled.grid.x.size() + 4];  // x 1075, y 1955
  EXPECT_GT(hole, float(100.0 + 6));
  EXPECT_LT(hole, float(100.0 + 8 + 0.25 * 9));
}

// --fill-nodata DIST is a distance in the frame, not a count of cells: over a void 20 cells
// wide it fills no cell farther than DIST from the data, and says how far it reached.
TEST(ImportRaster, FillDistanceInTheFramesUnits) {
  e2e::ScratchDir dir;
  RasterSpec fixture;
  fixture.width = 30;
  fixture.height = 6;  // 10 m cells; columns 0..19 nodata
  fixture.value = [](int c, int r, int) { return c < 20 ? -9999.0 : 100.0 + c + r; };
  const std::string path = (dir.path() / "dem.tif").string();
  ASSERT_TRUE(write_raster(path, fixture));
  for (const double dist : {35.0, 80.0}) {
    ImportOptions o;
    o.fill_nodata = true;
    o.fill_distance = dist;
    Imported r = run(path, o);
    ASSERT_TRUE(r.status.is_ok()) << r.status.report();
    EXPECT_LE(r.report.fill_reach, dist) << dist;
    EXPECT_GE(r.report.fill_reach, dist - 20.0) << dist;
    EXPECT_EQ(r.report.filled, 6 * std::int64_t(r.report.fill_reach / 10.0 + 0.5)) << dist;
    EXPECT_EQ(r.report.filled + r.report.unfilled, 20 * 6);
    EXPECT_EQ(r.grid.missing, r.report.unfilled);
  }
}

TEST(ImportRaster, FrameNotInMetresRefusedUnlessAccepted) {
  e2e::ScratchDir dir;
  RasterSpec fixture;
  fixture.srs = "EPSG:2277";  // Texas Central, US survey feet
  fixture.west = 2300000.0;
  fixture.north = 10000000.0;
  const std::string path = (dir.path() / "feet.tif").string();
  ASSERT_TRUE(write_raster(path, fixture));
  Imported refused = run(path, {});
  ASSERT_FALSE(refused.status.is_ok());
  EXPECT_NE(refused.status.report().find(
                "is in US survey foot (1 US survey foot = 0.30480060960121924 m), not metres: "
                "pass --t-srs with a frame in metres (such as --t-srs utm), or --units-ok"),
            std::string::npos)
      << refused.status.report();
  ImportOptions ok;
  // Accepts the raster's frame as it is, with no target frame given. The report then carries the
  // unit's name, so that messages do not call feet metres.
  ok.units_ok = true;
  Imported r = run(path, ok);
  ASSERT_TRUE(r.status.is_ok()) << r.status.report();
  EXPECT_EQ(r.report.unit, "US survey foot");
  ImportOptions utm;
  // A target frame in metres settles the matter by itself: what counts is the unit of the case
  // frame, not that of the raster, so units_ok is not needed.
  utm.t_srs = "utm";
  Imported metres = run(path, utm);
  ASSERT_TRUE(metres.status.is_ok()) << metres.status.report();
  EXPECT_EQ(metres.report.unit, "m");
}

// A footprint the raster misses says where the raster is, for a raster in degrees also in
// longitude and latitude.
TEST(ImportRaster, FootprintOffTheRasterGivesItsExtent) {
  e2e::ScratchDir dir;
  RasterSpec fixture;
  fixture.srs = "EPSG:4326";
  // This is the central meridian of zone 33, where the easting is 500000, so the raster's x range
  // in the message begins with a 5. The expected text stops there and leaves the remaining digits
  // open.
  fixture.west = 15.0;
  fixture.north = 46.0;
  fixture.cell_x = fixture.cell_y = 0.01;
  fixture.has_nodata = false;
  const std::string path = (dir.path() / "geo.tif").string();
  ASSERT_TRUE(write_raster(path, fixture));
  ImportOptions o;
  o.t_srs = "EPSG:32633";
  // Here the centre is not 0: 500000 and 4000000 with offsets of 1000 either way give the box
  // 499000 .. 501000 by 3999000 .. 4001000 named in the message. The raster, near 46 N, lies over
  // 1000 km further north.
  Imported r = run(path, o, Footprint{500000.0f, 4000000.0f, -1000.0f, 1000.0f, -1000.0f, 1000.0f});
  ASSERT_FALSE(r.status.is_ok());
  const std::string& why = r.status.report();
  EXPECT_NE(why.find("lies wholly outside the case's footprint (x 499000 .. 501000, y 3999000 .. "
                     "4001000): the raster covers x 5"),
            std::string::npos)
      << why;
  EXPECT_NE(why.find(" in the case frame and longitude 15 .. 15.06, latitude 45.96 .. 46"),
            std::string::npos)
      << why;
  // Coordinates have to be written out in full. With the usual six significant digits 3999000
  // would print as 3.999e+06, and 4001000 as 4.001e+06.
  EXPECT_EQ(why.find("e+"), std::string::npos) << why;
}

}  // namespace
}  // namespace surfgen::import
