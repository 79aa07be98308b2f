#pragma once
// Small rasters for the importer's tests, written with GDAL itself.

#include <gdal_priv.h>
#include <ogr_spatialref.h>

#include <cmath>
#include <functional>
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
  // Height of cell (column, row) of a band, row 0 the northern one.
  std::function<double(int, int, int)> value = [](int c, int r, int) {
    return 100.0 + c + 0.25 * r;
  };
};

// Writes spec to path; returns false when GDAL refuses.
inline bool write_raster(const std::string& path, const RasterSpec& spec) {
  GDALAllRegister();
  GDALDriver* mem = GetGDALDriverManager()->GetDriverByName("MEM");
  GDALDriver* out = GetGDALDriverManager()->GetDriverByName(spec.driver.c_str());
  if (mem == nullptr || out == nullptr) return false;
  GDALDataset* ds = mem->Create("", spec.width, spec.height, spec.bands, GDT_Float32, nullptr);
  if (ds == nullptr) return false;
  double gt[6] = {spec.west, spec.cell_x, 0.0, spec.north, 0.0, -spec.cell_y};
  ds->SetGeoTransform(gt);
  if (!spec.srs.empty()) {
    OGRSpatialReference srs;
    srs.SetFromUserInput(spec.srs.c_str());
    ds->SetSpatialRef(&srs);
  }
  for (int b = 1; b <= spec.bands; ++b) {
    std::vector<float> z(std::size_t(spec.width) * std::size_t(spec.height));
    for (int r = 0; r < spec.height; ++r)
      for (int c = 0; c < spec.width; ++c)
        z[std::size_t(r) * std::size_t(spec.width) + std::size_t(c)] = float(spec.value(c, r, b));
    GDALRasterBand* band = ds->GetRasterBand(b);
    if (spec.has_nodata) band->SetNoDataValue(spec.nodata);
    if (band->RasterIO(GF_Write, 0, 0, spec.width, spec.height, z.data(), spec.width, spec.height,
                       GDT_Float32, 0, 0, nullptr) != CE_None) {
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
