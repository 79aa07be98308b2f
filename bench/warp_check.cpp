// How far the heights surfgen writes lie from the raster's own: cases made by surfgen-case on a
// raster in longitude and latitude with nodata (made here), and on a projected raster warped
// into another UTM zone, each run by surfgen; every surface node's height against the
// raster's point bilinear at the node's position as surfgen holds it (its own stretched grid
// and turn, in single precision), computed here in double precision through GDAL's transform.
//
//   warp_check SURFGEN_CASE SURFGEN WORKDIR [CASES] [PROJECTED_RASTER]
//
// Prints, for each raster, max / p99 / median |dZ| over the nodes where both have a height,
// the nodes where one is missing and the other is not, the import's time (surfgen-case's
// whole run) and roug.dat's size, over CASES cases (default 40). Works with builds that do not
// record frame.wkt (the frame is then the UTM zone of the centre, or the raster's own).

#include <gdal_priv.h>
#include <ogr_spatialref.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <memory>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "config/run_parameters.h"
#include "grid/rotation.h"
#include "grid/stretched_grid.h"
#include "support/array2d.h"
#include "support/console.h"

namespace fs = std::filesystem;

namespace {

// A raster in memory: its cells (row 0 the northern one), geotransform and frame.
struct Raster {
  int w = 0, h = 0;
  double gt[6] = {};
  std::string wkt;
  std::vector<float> z;
  float nodata = -9999.0f;
  bool missing(int c, int r) const {
    const float v = z[std::size_t(r) * std::size_t(w) + std::size_t(c)];
    return !std::isfinite(v) || v == nodata;
  }
};

bool write_tif(const std::string& path, const Raster& r) {
  GDALDriver* tiff = GetGDALDriverManager()->GetDriverByName("GTiff");
  GDALDataset* ds = tiff->Create(path.c_str(), r.w, r.h, 1, GDT_Float32, nullptr);
  if (ds == nullptr) return false;
  double gt[6];
  std::copy(r.gt, r.gt + 6, gt);
  ds->SetGeoTransform(gt);
  OGRSpatialReference s;
  s.importFromWkt(r.wkt.c_str());
  ds->SetSpatialRef(&s);
  GDALRasterBand* b = ds->GetRasterBand(1);
  b->SetNoDataValue(r.nodata);
  std::vector<float> z = r.z;
  const bool ok = b->RasterIO(GF_Write, 0, 0, r.w, r.h, z.data(), r.w, r.h, GDT_Float32, 0, 0,
                              nullptr) == CE_None;
  GDALClose(ds);
  return ok;
}

bool read_tif(const std::string& path, Raster& r) {
  GDALDataset* ds = GDALDataset::Open(path.c_str(), GDAL_OF_RASTER | GDAL_OF_READONLY);
  if (ds == nullptr) return false;
  r.w = ds->GetRasterXSize();
  r.h = ds->GetRasterYSize();
  ds->GetGeoTransform(r.gt);
  char* text = nullptr;
  ds->GetSpatialRef()->exportToWkt(&text);
  r.wkt = text;
  CPLFree(text);
  GDALRasterBand* b = ds->GetRasterBand(1);
  int has = 0;
  const double nd = b->GetNoDataValue(&has);
  r.nodata = has ? float(nd) : NAN;
  r.z.resize(std::size_t(r.w) * std::size_t(r.h));
  const bool ok = b->RasterIO(GF_Read, 0, 0, r.w, r.h, r.z.data(), r.w, r.h, GDT_Float32, 0, 0,
                              nullptr) == CE_None;
  GDALClose(ds);
  return ok;
}

// Rough terrain in longitude and latitude, 30 arc-second cells (about 740 x 926 m here), with
// ridges, valleys and a few nodata patches.
Raster lonlat_raster() {
  Raster r;
  r.w = 360;
  r.h = 300;
  const double cell = 1.0 / 120.0;
  r.gt[0] = -85.5;
  r.gt[1] = cell;
  r.gt[3] = 38.0;
  r.gt[5] = -cell;
  OGRSpatialReference s;
  s.importFromEPSG(4326);
  char* text = nullptr;
  s.exportToWkt(&text);
  r.wkt = text;
  CPLFree(text);
  r.z.resize(std::size_t(r.w) * std::size_t(r.h));
  std::mt19937 random(11);
  std::uniform_real_distribution<double> u(0.0, 1.0);
  struct Wave {
    double kx, ky, phase, amp;
  };
  std::vector<Wave> waves;
  for (int k = 0; k < 24; ++k) {
    const double len = 0.02 + 0.4 * std::pow(u(random), 2.0);  // degrees
    const double dir = 2 * M_PI * u(random);
    waves.push_back({std::cos(dir) / len, std::sin(dir) / len, 2 * M_PI * u(random), 300.0 * len});
  }
  for (int row = 0; row < r.h; ++row) {
    for (int c = 0; c < r.w; ++c) {
      const double lon = r.gt[0] + (c + 0.5) * cell, lat = r.gt[3] - (row + 0.5) * cell;
      double z = 600.0;
      for (const Wave& w : waves) z += w.amp * std::sin(w.kx * lon + w.ky * lat + w.phase);
      // Sharp ridges along the waves' crests: folded sines.
      z += 120.0 * std::fabs(std::sin(9.0 * lon - 4.0 * lat)) +
           80.0 * std::fabs(std::sin(5.0 * lon + 11.0 * lat));
      r.z[std::size_t(row) * std::size_t(r.w) + std::size_t(c)] = float(z);
    }
  }
  // Nodata patches of a few cells.
  for (int k = 0; k < 60; ++k) {
    const int c0 = int(u(random) * r.w), r0 = int(u(random) * r.h);
    const int a = 1 + int(u(random) * 4), b = 1 + int(u(random) * 4);
    for (int row = r0; row < std::min(r.h, r0 + b); ++row)
      for (int c = c0; c < std::min(r.w, c0 + a); ++c)
        r.z[std::size_t(row) * std::size_t(r.w) + std::size_t(c)] = r.nodata;
  }
  return r;
}

// The raster's bilinear at pixel (u, v) in double; nullopt where a needed corner is nodata or
// the point lies outside the cell centres.
std::optional<double> bilinear(const Raster& r, double u, double v) {
  const double a = u - 0.5, b = v - 0.5;
  if (!(a >= 0 && b >= 0 && a <= r.w - 1 && b <= r.h - 1)) return std::nullopt;
  const int c = std::min(int(a), r.w - 2), row = std::min(int(b), r.h - 2);
  const double fx = a - c, fy = b - row;
  double z = 0;
  for (int dr = 0; dr < 2; ++dr) {
    for (int dc = 0; dc < 2; ++dc) {
      const double wgt = (dc ? fx : 1 - fx) * (dr ? fy : 1 - fy);
      if (wgt == 0) continue;
      if (r.missing(c + dc, row + dr)) return std::nullopt;
      z += wgt * r.z[std::size_t(row + dr) * std::size_t(r.w) + std::size_t(c + dc)];
    }
  }
  return z;
}

int run(const std::string& command, double& seconds) {
  const auto t0 = std::chrono::steady_clock::now();
  const int rc = std::system(command.c_str());
  seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  return WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
}

std::string slurp(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  std::ostringstream s;
  s << f.rdbuf();
  return s.str();
}

// The heights of rough_nrot.vtk, i fastest.
std::vector<double> vtk_heights(const fs::path& p) {
  std::istringstream in(slurp(p));
  std::string line;
  for (int k = 0; k < 6; ++k) std::getline(in, line);
  std::vector<double> z;
  for (double x, y, h; in >> x >> y >> h;) z.push_back(h);
  return z;
}

// The case's frame: frame.wkt, or for a build that does not record it, the EPSG code the case
// was made in.
std::string frame_of_case(const fs::path& dir, int epsg) {
  if (fs::exists(dir / "frame.wkt")) return slurp(dir / "frame.wkt");
  OGRSpatialReference s;
  s.importFromEPSG(epsg);
  char* text = nullptr;
  s.exportToWkt(&text);
  std::string w = text;
  CPLFree(text);
  return w;
}

struct Tally {
  std::vector<double> dz;
  // Missing mismatches: a height where the raster's bilinear needs a nodata cell (made up), and
  // -999.0 where it does not (dropped: a terrain cell of surfgen's with a missing corner).
  long made_up = 0, dropped = 0, made = 0, refused = 0;
  double seconds = 0.0, bytes = 0.0, worst_seconds = 0.0, worst_bytes = 0.0;
};

double quantile(std::vector<double> v, double q) {
  if (v.empty()) return NAN;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, std::size_t(q * double(v.size() - 1) + 0.5))];
}

// One case: made, run, and every surface node compared.
void one_case(const std::string& maker, const std::string& surfgen, const fs::path& dir,
              const std::string& raster_path, const Raster& raster, const std::string& place,
              int epsg, Tally& t) {
  fs::remove_all(dir);
  double made_s = 0.0, run_s = 0.0;
  const std::string make = "'" + maker + "' '" + dir.string() + "' --dem '" + raster_path + "' " +
                           place + " --ibcs 0 >/dev/null 2>" + (dir.string() + ".err");
  if (run(make, made_s) != 0) {
    ++t.refused;
    return;
  }
  if (run("'" + surfgen + "' '" + dir.string() + "' >/dev/null 2>&1", run_s) != 0) {
    ++t.refused;
    return;
  }
  ++t.made;
  t.seconds += made_s;
  t.worst_seconds = std::max(t.worst_seconds, made_s);
  const double bytes = double(fs::file_size(dir / "topography/roug.dat"));
  t.bytes += bytes;
  t.worst_bytes = std::max(t.worst_bytes, bytes);

  std::ostringstream sink;
  surfgen::Console console(sink);
  surfgen::RunParameters p;
  if (!surfgen::read_run_parameters(dir, console, p).is_ok()) return;
  surfgen::Array2D<float> xg, yg;
  xg.allocate(p.nig - 1, p.njg - 1);
  yg.allocate(p.nig - 1, p.njg - 1);
  surfgen::build_stretched_grid(p, xg, yg);
  const surfgen::Rotation rot = surfgen::make_rotation(surfgen::grid_angle(p.rot));
  const std::vector<double> z = vtk_heights(dir / "tecplot/rough_nrot.vtk");

  OGRSpatialReference frame, ras;
  frame.importFromWkt(frame_of_case(dir, epsg).c_str());
  ras.importFromWkt(raster.wkt.c_str());
  frame.SetAxisMappingStrategy(OAMS_TRADITIONAL_GIS_ORDER);
  ras.SetAxisMappingStrategy(OAMS_TRADITIONAL_GIS_ORDER);
  std::unique_ptr<OGRCoordinateTransformation> to_raster(
      OGRCreateCoordinateTransformation(&frame, &ras));
  double inv[6];
  if (!GDALInvGeoTransform(const_cast<double*>(raster.gt), inv)) return;
  std::size_t k = 0;
  for (std::int32_t j = 1; j <= xg.nj(); ++j) {
    for (std::int32_t i = 1; i <= xg.ni(); ++i, ++k) {
      float xr = 0, yr = 0;
      surfgen::rotate_node(rot, xg(i, j), yg(i, j), xr, yr);
      double x = double(p.xcentre) + xr, y = double(p.ycentre) + yr;
      if (!to_raster->Transform(1, &x, &y)) continue;
      const double u = inv[0] + x * inv[1] + y * inv[2], v = inv[3] + x * inv[4] + y * inv[5];
      const std::optional<double> want = bilinear(raster, u, v);
      const bool written = z[k] > -998.0;
      if (want.has_value() != written) {
        ++(written ? t.made_up : t.dropped);
        continue;
      }
      if (want) t.dz.push_back(std::fabs(z[k] - *want));
    }
  }
}

void report(const char* what, const Tally& t) {
  std::printf(
      "%s: %ld cases (%ld refused), %zu nodes: |dZ| max %.2f m, p99 %.2f m, median %.4f m; "
      "missing mismatches: %ld made up, %ld dropped; surfgen-case %.2f s mean (%.2f s max), "
      "roug.dat %.1f MB mean "
      "(%.1f MB max)\n",
      what, t.made, t.refused, t.dz.size(), quantile(t.dz, 1.0), quantile(t.dz, 0.99),
      quantile(t.dz, 0.5), t.made_up, t.dropped, t.made ? t.seconds / double(t.made) : 0.0,
      t.worst_seconds, t.made ? t.bytes / double(t.made) / 1e6 : 0.0, t.worst_bytes / 1e6);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4) {
    std::cerr << "usage: warp_check SURFGEN_CASE SURFGEN WORKDIR [CASES] [PROJECTED_RASTER]\n";
    return 2;
  }
  GDALAllRegister();
  const std::string maker = argv[1], surfgen = argv[2];
  const fs::path work = argv[3];
  const int cases = argc > 4 ? std::atoi(argv[4]) : 40;
  fs::create_directories(work);

  const Raster geo = lonlat_raster();
  const std::string geo_path = (work / "lonlat.tif").string();
  if (!write_tif(geo_path, geo)) return 1;
  std::mt19937 random(5);
  std::uniform_real_distribution<double> u(0.0, 1.0);
  // At surfgen-case's defaults (a central cell of the raster's), and with a surface grid finer
  // than the raster (--cell 150), whose nodes fall between the terrain's.
  for (const char* cell : {"", " --cell 150"}) {
    Tally lonlat;
    for (int n = 0; n < cases; ++n) {
      const double lon = -85.2 + 2.4 * u(random), lat = 35.8 + 1.9 * u(random);
      const double half = 3000.0 + 9000.0 * u(random), rot = 360.0 * u(random);
      std::ostringstream place;
      place.precision(9);
      place << "--centre " << lon << ' ' << lat << " --half-width " << half << " --rot " << rot
            << cell;
      const int zone = 32600 + int(std::floor((lon + 180.0) / 6.0)) + 1;
      one_case(maker, surfgen, work / "case", geo_path, geo, place.str(), zone, lonlat);
    }
    report(*cell ? "lon/lat raster, 30\" cells with nodata, --cell 150"
                 : "lon/lat raster, 30\" cells with nodata, defaults",
           lonlat);
  }

  if (argc > 5) {
    Raster projected;
    if (!read_tif(argv[5], projected)) return 1;
    Tally warped;
    for (int n = 0; n < cases; ++n) {
      // Jacksboro: around -84.25 36.58, into the next zone east.
      const double lon = -84.30 + 0.12 * u(random), lat = 36.52 + 0.12 * u(random);
      const double half = 1500.0 + 2000.0 * u(random), rot = 360.0 * u(random);
      std::ostringstream place;
      place.precision(9);
      place << "--centre " << lon << ' ' << lat << " --half-width " << half << " --rot " << rot
            << " --cell 30 --t-srs EPSG:32617";
      one_case(maker, surfgen, work / "case", argv[5], projected, place.str(), 32617, warped);
    }
    report("projected raster warped into UTM zone 17N", warped);
  }
  fs::remove_all(work / "case");
  return 0;
}
