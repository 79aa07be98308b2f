#include "import/raster_import.h"

#include <gdal_utils.h>
#include <gtest/gtest.h>

#include "case_runner.h"
#include "import/raster_fixtures.h"

namespace surfgen::import {
namespace {

using testing::RasterSpec;
using testing::write_raster;

struct Imported {
  Status status = Status::ok();
  HeightGrid grid;
  RasterReport report;
};

// A footprint about the centre 0 (so its box is the given window).
std::optional<Footprint> box(Window w) {
  return Footprint{0.0f, 0.0f, float(w.xmin), float(w.xmax), float(w.ymin), float(w.ymax)};
}

Imported run(const std::string& raster, ImportOptions o, std::optional<Footprint> footprint = {}) {
  Imported r;
  o.raster = raster;
  r.status = import_raster(o, footprint, r.grid, r.report);
  return r;
}

// 6 x 4 cells of 10 m, west edge 1000, north edge 2000: centres x 1005..1055, y 1995..1965.
class NorthUp : public ::testing::TestWithParam<const char*> {};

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
      EXPECT_EQ(r.grid.z[std::size_t(j * 6 + i)], nodata ? kMissing : float(100.0 + i + 0.25 * row))
          << i << "," << j;
    }
  }
  EXPECT_EQ(r.grid.missing, 2);
  EXPECT_EQ(r.report.dx, 10.0);
  EXPECT_EQ(r.report.dy, 10.0);
}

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
  EXPECT_EQ(m.grid.x.front(), 1045.0);
  EXPECT_EQ(m.grid.x.back(), 1105.0);
  EXPECT_EQ(m.grid.y.front(), 1895.0);
  EXPECT_EQ(m.grid.y.back(), 1935.0);

  ImportOptions window;
  window.window = Window{1010, 1810, 1020, 1820};  // overrides the footprint and its margin
  Imported w = run(path, window, box(Window{1050, 1900, 1100, 1930}));
  ASSERT_TRUE(w.status.is_ok()) << w.status.report();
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
  EXPECT_EQ(r.status.exit_status(), kExitIo);
  EXPECT_NE(r.status.report().find("the raster's outermost cell centres fall short of the case's "
                                   "footprint: west by 15 m, north by 25 m"),
            std::string::npos)
      << r.status.report();

  ImportOptions partial;
  partial.allow_partial = true;
  Imported p = run(path, partial, box(Window{990, 1970, 1050, 2020}));
  ASSERT_TRUE(p.status.is_ok()) << p.status.report();
  EXPECT_EQ(p.grid.x.front(), 1005.0);
  EXPECT_EQ(p.grid.y.back(), 1995.0);
  EXPECT_EQ(p.report.partial,
            "the case's footprint is not covered by the raster's outermost cell centres: "
            "west by 15 m, north by 25 m");

  // A window is measured against the raster's edges: its own bounds give every cell centre.
  ImportOptions bounds;
  bounds.window = Window{1000, 1960, 1060, 2000};
  Imported whole = run(path, bounds);
  ASSERT_TRUE(whole.status.is_ok()) << whole.status.report();
  EXPECT_EQ(whole.grid.x, (std::vector<double>{1005, 1015, 1025, 1035, 1045, 1055}));
  EXPECT_EQ(whole.grid.y, (std::vector<double>{1965, 1975, 1985, 1995}));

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

  Imported refused = run(path, {});
  ASSERT_FALSE(refused.status.is_ok());
  const std::string& why = refused.status.report();
  EXPECT_NE(why.find("is in geographic coordinates"), std::string::npos) << why;
  EXPECT_NE(why.find("the surface is built in metres: pass --t-srs utm"), std::string::npos) << why;

  ImportOptions utm;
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
  EXPECT_LT(r.grid.missing, std::int64_t(r.grid.z.size()) / 4);
  for (float z : r.grid.z) EXPECT_TRUE(z == kMissing || (z >= 100.0f && z <= 147.5f)) << z;

  ImportOptions epsg;
  epsg.t_srs = "EPSG:32633";
  Imported same = run(path, epsg);
  ASSERT_TRUE(same.status.is_ok()) << same.status.report();
  EXPECT_EQ(same.grid.z, r.grid.z);
}

TEST(ImportRaster, ResamplingOnAlignedCellsAndBandChoice) {
  e2e::ScratchDir dir;
  RasterSpec fixture;
  fixture.width = 8;
  fixture.height = 8;
  fixture.bands = 2;
  fixture.value = [](int c, int r, int b) { return b == 1 ? 1.0 : 10.0 * c + r; };
  const std::string path = (dir.path() / "dem.tif").string();
  ASSERT_TRUE(write_raster(path, fixture));

  ImportOptions o;
  o.band = 2;
  o.res_x = 20.0;
  o.res_y = 40.0;
  o.resampling = "average";
  Imported r = run(path, o);
  ASSERT_TRUE(r.status.is_ok()) << r.status.report();
  // Cells with edges on multiples of the spacing: x 1000..1080 by 20, y 1920..2000 by 40.
  EXPECT_EQ(r.grid.x, (std::vector<double>{1010, 1030, 1050, 1070}));
  EXPECT_EQ(r.grid.y, (std::vector<double>{1940, 1980}));
  // The south-west cell averages columns 0-1 and rows 4-7: 5 + 5.5.
  EXPECT_FLOAT_EQ(r.grid.z[0], 10.5f);
  EXPECT_FLOAT_EQ(r.grid.z[4 + 3], 65.0f + 1.5f);  // columns 6-7, rows 0-3

  o.band = 3;
  Imported bad = run(path, o);
  ASSERT_FALSE(bad.status.is_ok());
  EXPECT_NE(bad.status.report().find("has 2 band(s); --band 3 does not exist"), std::string::npos);
}

TEST(ImportRaster, MosaicOfTilesReadsAsOne) {
  e2e::ScratchDir dir;
  RasterSpec west, east;
  east.west = 1060.0;
  east.value = [](int c, int r, int) { return 200.0 + c + 0.25 * r; };
  const std::string a = (dir.path() / "a.tif").string(), b = (dir.path() / "b.tif").string();
  ASSERT_TRUE(write_raster(a, west) && write_raster(b, east));
  const char* tiles[] = {a.c_str(), b.c_str()};
  const std::string vrt = (dir.path() / "both.vrt").string();
  GDALDatasetH mosaic = GDALBuildVRT(vrt.c_str(), 2, nullptr, tiles, nullptr, nullptr);
  ASSERT_NE(mosaic, nullptr);
  GDALClose(mosaic);

  Imported r = run(vrt, {});
  ASSERT_TRUE(r.status.is_ok()) << r.status.report();
  ASSERT_EQ(r.grid.x.size(), 12u);
  EXPECT_EQ(r.grid.x.back(), 1115.0);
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
  const auto to = [](const char* srs) {
    ImportOptions o;
    o.t_srs = srs;
    return o;
  };
  const ImportOptions warp = to("EPSG:32633");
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

}  // namespace
}  // namespace surfgen::import
