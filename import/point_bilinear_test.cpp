#include "import/point_bilinear.h"

#include <gdal_priv.h>
#include <gtest/gtest.h>
#include <ogr_spatialref.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>

#include "case_runner.h"
#include "import/gdal_handles.h"
#include "import/raster_fixtures.h"
#include "import/raster_import.h"

namespace surfgen::import {
namespace {

using testing::RasterSpec;
using testing::write_raster;

// SURFGEN_THREADS for the life of one, as it was afterwards.
class ThreadsSetting {
 public:
  explicit ThreadsSetting(const char* value) {
    if (const char* v = std::getenv("SURFGEN_THREADS")) before_ = v;
    ::setenv("SURFGEN_THREADS", value, 1);
  }
  ~ThreadsSetting() {
    if (before_) {
      ::setenv("SURFGEN_THREADS", before_->c_str(), 1);
    } else {
      ::unsetenv("SURFGEN_THREADS");
    }
  }

 private:
  std::optional<std::string> before_;
};

// A raster of 4 x 3 cells of 10 m in its own frame (outer edges x 0..40, y 0..30), one cell
// nodata; the nodes are given in the frame.
struct SmallRaster {
  Dataset ds;
  PixelMap map;
  SmallRaster() {
    GDALAllRegister();
    GDALDriver* mem = GetGDALDriverManager()->GetDriverByName("MEM");
    ds.reset(mem->Create("", 4, 3, 1, GDT_Float32, nullptr));
    map.geotransform = {0.0, 10.0, 0.0, 30.0, 0.0, -10.0};
    GDALDataset* d = GDALDataset::FromHandle(ds.get());
    d->SetGeoTransform(map.geotransform.data());
    // Row 0 is the northern one; cell (2, 1) is nodata.
    float z[12] = {0, 1, 2, 3, 10, 11, -9999, 13, 20, 21, 22, 23};
    GDALRasterBand* band = d->GetRasterBand(1);
    band->SetNoDataValue(-9999.0);
    EXPECT_EQ(band->RasterIO(GF_Write, 0, 0, 4, 3, z, 4, 3, GDT_Float32, 0, 0, nullptr), CE_None);
  }
  float at(double x, double y) {
    HeightGrid g;
    GDALRasterBand* band = GDALDataset::FromHandle(ds.get())->GetRasterBand(1);
    const Status s = sample_point_bilinear(*band, map, {x}, {y}, 2, "small", g);
    EXPECT_TRUE(s.is_ok()) << s.report();
    EXPECT_EQ(g.missing, g.z[0] == kMissing ? 1 : 0);
    return g.z[0];
  }
};

// A node needs the corners whose weight is above 0: on a line of cell centres it needs only
// the two on that line, at a centre only that one. Nodes outside the outermost centres (5..35,
// 5..25) have no bilinear.
TEST(PointBilinear, MissingExactlyWhereANeededCornerIsNodataOrOutside) {
  SmallRaster r;
  const struct {
    double x, y;
    float z;  // kMissing: no height
  } cases[] = {
      {5, 25, 0},               // the north-west centre
      {35, 5, 23},              // the south-east centre
      {10, 20, 5.5f},           // between four valid centres (0, 1, 10, 11)
      {15, 25, 1},              // centre (1, 0), next to nothing missing
      {15, 15, 11},             // centre (1, 1), beside the nodata cell (2, 1)
      {20, 25, 1.5f},           // on the northern row between (1, 0) and (2, 0)
      {15, 20, 6},              // on column 1 between rows 0 and 1
      {15.5, 15, kMissing},     // off column 1 towards the nodata cell
      {25, 10, kMissing},       // on column 2 between rows 1 and 2: needs the nodata cell
      {20, 25.01, kMissing},    // past the northern centres
      {4.99, 15, kMissing},     // past the western centres
      {35.0001, 15, kMissing},  // past the eastern centres
      {30, 5, 22.5f},           // on the southern row, away from the nodata cell
  };
  for (const auto& c : cases) EXPECT_EQ(r.at(c.x, c.y), c.z) << c.x << ", " << c.y;
}

// A known surface in longitude and latitude: a smooth swell and a narrow ridge running
// north-east, with a patch of nodata cells. 0.005 degree cells (about 450 x 555 m).
RasterSpec lonlat_surface() {
  RasterSpec f;
  f.srs = "EPSG:4326";
  f.width = 120;
  f.height = 100;
  f.cell_x = f.cell_y = 0.005;
  f.west = -84.5;
  f.north = 37.0;
  f.value = [](int c, int r, int) {
    if (c >= 60 && c <= 63 && r >= 40 && r <= 42) return -9999.0;
    const double lon = -84.5 + (c + 0.5) * 0.005, lat = 37.0 - (r + 0.5) * 0.005;
    const double swell = 300.0 + 120.0 * std::sin(lon * 9.0) * std::cos(lat * 7.0);
    const double d = std::fabs((lat - 36.75) - 0.6 * (lon + 84.2));
    return swell + 250.0 * std::max(0.0, 1.0 - d / 0.012);
  };
  return f;
}

struct Reference {
  const RasterSpec& f;
  std::unique_ptr<OGRCoordinateTransformation> back;
  explicit Reference(const RasterSpec& raster) : f(raster) {
    OGRSpatialReference utm, geo;
    utm.importFromEPSG(32616);
    geo.importFromEPSG(4326);
    utm.SetAxisMappingStrategy(OAMS_TRADITIONAL_GIS_ORDER);
    geo.SetAxisMappingStrategy(OAMS_TRADITIONAL_GIS_ORDER);
    back.reset(OGRCreateCoordinateTransformation(&utm, &geo));
  }
  // The raster's bilinear at (x, y) of the frame, in double; nullopt where it needs a nodata
  // cell or lies outside the cell centres.
  std::optional<double> at(double x, double y) const {
    if (!back->Transform(1, &x, &y)) return std::nullopt;
    const double a = (x - f.west) / f.cell_x - 0.5, b = (f.north - y) / f.cell_y - 0.5;
    if (a < 0 || b < 0 || a > f.width - 1 || b > f.height - 1) return std::nullopt;
    const int c = std::min(int(a), f.width - 2), r = std::min(int(b), f.height - 2);
    const double fx = a - c, fy = b - r;
    double z = 0;
    for (int dr = 0; dr < 2; ++dr) {
      for (int dc = 0; dc < 2; ++dc) {
        const double w = (dc ? fx : 1 - fx) * (dr ? fy : 1 - fy);
        if (w == 0) continue;
        const float v = float(f.value(c + dc, r + dr, 1));
        if (v == -9999.0f) return std::nullopt;
        z += w * v;
      }
    }
    return z;
  }
};

struct Warped {
  HeightGrid grid;
  RasterReport report;
};

Warped warp(const std::string& path, float half_width, const char* threads) {
  ThreadsSetting setting(threads);
  double cx = -84.2, cy = 36.75;
  OGRSpatialReference geo, utm;
  geo.importFromEPSG(4326);
  utm.importFromEPSG(32616);
  geo.SetAxisMappingStrategy(OAMS_TRADITIONAL_GIS_ORDER);
  utm.SetAxisMappingStrategy(OAMS_TRADITIONAL_GIS_ORDER);
  std::unique_ptr<OGRCoordinateTransformation>(OGRCreateCoordinateTransformation(&geo, &utm))
      ->Transform(1, &cx, &cy);
  ImportOptions o;
  o.raster = path;
  o.t_srs = "EPSG:32616";
  const Footprint f{float(cx), float(cy), -half_width, half_width, -half_width, half_width};
  Warped w;
  const Status s = import_raster(o, f, w.grid, w.report);
  EXPECT_TRUE(s.is_ok()) << s.report();
  return w;
}

// Every warped node is the raster's own bilinear at the node's written position, rounded to
// float once; the nodes missing are exactly those whose bilinear needs a nodata cell. Two
// footprints agree bit for bit on the nodes they share, and so do 1 and 7 threads.
TEST(PointBilinear, WarpedNodesAreTheRastersBilinearAtTheirPositions) {
  e2e::ScratchDir dir;
  const RasterSpec f = lonlat_surface();
  const std::string path = (dir.path() / "lonlat.tif").string();
  ASSERT_TRUE(write_raster(path, f));
  const Reference ref(f);

  const Warped wide = warp(path, 12000.0f, "7");
  ASSERT_FALSE(wide.grid.z.empty());
  EXPECT_TRUE(wide.report.warped);
  EXPECT_EQ(wide.report.dx, 110.0);  // a quarter of the cell's smaller side (about 446 m)
  const std::size_t ni = wide.grid.x.size();
  std::int64_t missing = 0, compared = 0;
  for (std::size_t j = 0; j < wide.grid.y.size(); ++j) {
    for (std::size_t i = 0; i < ni; ++i) {
      const float z = wide.grid.z[j * ni + i];
      const std::optional<double> want =
          ref.at(double(float(wide.grid.x[i])), double(float(wide.grid.y[j])));
      ASSERT_EQ(z == kMissing, !want.has_value()) << i << ", " << j;
      if (!want) {
        ++missing;
        continue;
      }
      ++compared;
      const float nearest = float(*want);
      const double half_step =
          0.5 * (double(std::nextafter(nearest, 1e9f)) - double(nearest)) * (1 + 1e-6);
      ASSERT_LE(std::fabs(double(z) - *want), half_step) << i << ", " << j << ": " << z;
    }
  }
  EXPECT_EQ(missing, wide.grid.missing);
  EXPECT_GT(missing, 40);  // around the nodata patch
  EXPECT_GT(compared, 40000);

  const Warped one_thread = warp(path, 12000.0f, "1");
  EXPECT_EQ(one_thread.grid.x, wide.grid.x);
  EXPECT_EQ(one_thread.grid.y, wide.grid.y);
  EXPECT_EQ(
      std::memcmp(one_thread.grid.z.data(), wide.grid.z.data(), wide.grid.z.size() * sizeof(float)),
      0);

  const Warped narrow = warp(path, 5000.0f, "3");
  ASSERT_LT(narrow.grid.x.size(), ni);
  const auto offset = [](const std::vector<double>& big, double first) {
    return std::size_t(std::find(big.begin(), big.end(), first) - big.begin());
  };
  const std::size_t di = offset(wide.grid.x, narrow.grid.x[0]);
  const std::size_t dj = offset(wide.grid.y, narrow.grid.y[0]);
  ASSERT_LT(di, ni);
  ASSERT_LT(dj, wide.grid.y.size());
  const std::size_t nn = narrow.grid.x.size();
  for (std::size_t j = 0; j < narrow.grid.y.size(); ++j) {
    ASSERT_EQ(narrow.grid.y[j], wide.grid.y[j + dj]);
    for (std::size_t i = 0; i < nn; ++i) {
      ASSERT_EQ(narrow.grid.x[i], wide.grid.x[i + di]);
      const float a = narrow.grid.z[j * nn + i], b = wide.grid.z[(j + dj) * ni + i + di];
      ASSERT_EQ(std::memcmp(&a, &b, sizeof a), 0) << i << ", " << j;
    }
  }
}

}  // namespace
}  // namespace surfgen::import
