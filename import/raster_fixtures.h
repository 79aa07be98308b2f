#pragma once
// Small rasters for the importer's tests, written with GDAL itself.

#include <gdal_priv.h>
#include <ogr_spatialref.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace surfgen::import::testing {

struct RasterSpec {
  std::string driver = "GTiff";          // any GDAL driver with CreateCopy
  int width = 6, height = 4;             // cells
  double west = 1000.0, north = 2000.0;  // outer edges
  double cell_x = 10.0, cell_y = 10.0;
  std::string srs = "EPSG:32633";  // empty: no frame
  bool has_nodata = true;
  double nodata = -9999.0;
  int bands = 1;
  // Replaces the north-up geotransform made of west, north and the cell sizes.
  std::optional<std::array<double, 6>> geotransform;
  // Height of cell (column, row) of a band, row 0 the northern one.
  std::function<double(int, int, int)> value = [](int c, int r, int) {
    return 100.0 + c + 0.25 * r;
  };
};

// Writes fixture to path; returns false when GDAL refuses.
inline bool write_raster(const std::string& path, const RasterSpec& fixture) {
  GDALAllRegister();
  GDALDriver* mem = GetGDALDriverManager()->GetDriverByName("MEM");
  GDALDriver* out = GetGDALDriverManager()->GetDriverByName(fixture.driver.c_str());
  if (mem == nullptr || out == nullptr) return false;
  GDALDataset* ds =
      mem->Create("", fixture.width, fixture.height, fixture.bands, GDT_Float32, nullptr);
  if (ds == nullptr) return false;
  double gt[6] = {fixture.west, fixture.cell_x, 0.0, fixture.north, 0.0, -fixture.cell_y};
  if (fixture.geotransform)
    std::copy(fixture.geotransform->begin(), fixture.geotransform->end(), gt);
  ds->SetGeoTransform(gt);
  if (!fixture.srs.empty()) {
    OGRSpatialReference srs;
    srs.SetFromUserInput(fixture.srs.c_str());
    ds->SetSpatialRef(&srs);
  }
  for (int b = 1; b <= fixture.bands; ++b) {
    std::vector<float> z(std::size_t(fixture.width) * std::size_t(fixture.height));
    for (int r = 0; r < fixture.height; ++r)
      for (int c = 0; c < fixture.width; ++c)
        z[std::size_t(r) * std::size_t(fixture.width) + std::size_t(c)] =
            float(fixture.value(c, r, b));
    GDALRasterBand* band = ds->GetRasterBand(b);
    if (fixture.has_nodata) band->SetNoDataValue(fixture.nodata);
    if (band->RasterIO(GF_Write, 0, 0, fixture.width, fixture.height, z.data(), fixture.width,
                       fixture.height, GDT_Float32, 0, 0, nullptr) != CE_None) {
      GDALClose(ds);
      return false;
    }
  }
  GDALDataset* copy = out->CreateCopy(path.c_str(), ds, FALSE, nullptr, nullptr, nullptr);
  GDALClose(ds);
  if (copy == nullptr) return false;
  GDALClose(copy);
  return true;
}

}  // namespace surfgen::import::testing
