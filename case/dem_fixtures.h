#pragma once
// Elevation rasters for surfgen-case's tests, written with GDAL itself.

#include <gdal_priv.h>
#include <ogr_spatialref.h>

#include <cmath>
#include <functional>
#include <string>
#include <vector>

namespace surfgen::casegen::testing {

struct Dem {
  int width = 240, height = 240;      // cells
  double west = 0.0, north = 0.0;     // outer edges
  double cell_x = 1.0, cell_y = 1.0;  // north-up, unless turned
  double turn = 0.0;                  // degrees the rows and columns are turned anticlockwise
  std::string srs = "EPSG:4326";
  double nodata = -9999.0;
  // Height of cell (column, row), row 0 the northern one; nodata where it returns nodata.
  std::function<double(int, int)> value = [](int c, int r) {
    return 300.0 + 80.0 * std::sin(c / 17.0) * std::cos(r / 23.0) + 0.5 * r;
  };
};

// Writes dem as a GeoTIFF at path; false when GDAL refuses.
inline bool write_dem(const std::string& path, const Dem& dem) {
  GDALAllRegister();
  GDALDriver* tiff = GetGDALDriverManager()->GetDriverByName("GTiff");
  if (tiff == nullptr) return false;
  GDALDataset* ds = tiff->Create(path.c_str(), dem.width, dem.height, 1, GDT_Float32, nullptr);
  if (ds == nullptr) return false;
  const double a = dem.turn * 3.14159265358979323846 / 180.0;
  double gt[6] = {dem.west,  dem.cell_x * std::cos(a), dem.cell_y * std::sin(a),
                  dem.north, dem.cell_x * std::sin(a), -dem.cell_y * std::cos(a)};
  ds->SetGeoTransform(gt);
  OGRSpatialReference srs;
  srs.SetFromUserInput(dem.srs.c_str());
  ds->SetSpatialRef(&srs);
  std::vector<float> z(std::size_t(dem.width) * std::size_t(dem.height));
  for (int r = 0; r < dem.height; ++r)
    for (int c = 0; c < dem.width; ++c)
      z[std::size_t(r) * std::size_t(dem.width) + std::size_t(c)] = float(dem.value(c, r));
  GDALRasterBand* band = ds->GetRasterBand(1);
  band->SetNoDataValue(dem.nodata);
  const bool ok = band->RasterIO(GF_Write, 0, 0, dem.width, dem.height, z.data(), dem.width,
                                 dem.height, GDT_Float32, 0, 0, nullptr) == CE_None;
  GDALClose(ds);
  return ok;
}

// (x, y) from one frame into another, GDAL's own transform in longitude-latitude order.
inline bool transform_point(const std::string& from, const std::string& to, double& x, double& y) {
  OGRSpatialReference a, b;
  if (a.SetFromUserInput(from.c_str()) != OGRERR_NONE ||
      b.SetFromUserInput(to.c_str()) != OGRERR_NONE)
    return false;
  a.SetAxisMappingStrategy(OAMS_TRADITIONAL_GIS_ORDER);
  b.SetAxisMappingStrategy(OAMS_TRADITIONAL_GIS_ORDER);
  OGRCoordinateTransformation* t = OGRCreateCoordinateTransformation(&a, &b);
  if (t == nullptr) return false;
  const bool ok = t->Transform(1, &x, &y) != 0;
  OGRCoordinateTransformation::DestroyCT(t);
  return ok;
}

}  // namespace surfgen::casegen::testing
