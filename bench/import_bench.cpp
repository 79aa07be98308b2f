// surfgen-import's writing of a 4000 x 4000 fine grid against surfgen's reading of the same
// file, both in this process and on the same file, best of REPEATS; the whole import of a
// GeoTIFF of that size, as it is and warped into another UTM zone, against gdal_translate -of
// XYZ of the same raster run in the same process's time; and GDAL's warp alone with the exact
// transformer (as the importer warps) and with its default approximate one.
//
//   import_bench WORK_DIR [REPEATS]
#include <cpl_string.h>
#include <gdal_priv.h>
#include <gdal_utils.h>
#include <ogr_spatialref.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <sstream>
#include <string>

#include "config/run_parameters.h"
#include "import/gdal_handles.h"
#include "import/height_grid.h"
#include "import/import_run.h"
#include "support/number_format.h"
#include "support/parallel.h"
#include "terrain/terrain_reader.h"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

// Nodes along each side of the square grid. The raster, the height grid and nir and njr all use
// it, so each timed path handles the same 16,000,000 nodes; the printed labels and the directory
// name spell out 4000 themselves and do not follow it.
constexpr int kNodes = 4000;

double seconds_since(Clock::time_point t0) {
  return std::chrono::duration<double>(Clock::now() - t0).count();
}

// Heights like a real model's: smooth, with decimals, in a UTM-sized frame of 25 m cells.
float height(int i, int j) {
  // The last term adds 0.00 to 9.99 in steps that jump from node to node: i = 100, j = 50 gives
  // 1350 % 1000 = 350, so 3.50. It keeps the decimals from being round.
  return float(300.0 + 120.0 * std::sin(i / 97.0) * std::cos(j / 131.0) +
               0.01 * ((i * 7 + j * 13) % 1000));
}

// Runs before the other GDAL calls in main, so its driver registration serves them too. False
// means that the file could not be created or a row not written.
bool write_geotiff(const fs::path& path) {
  GDALAllRegister();
  GDALDriver* gtiff = GetGDALDriverManager()->GetDriverByName("GTiff");
  GDALDataset* ds = gtiff->Create(path.c_str(), kNodes, kNodes, 1, GDT_Float32, nullptr);
  if (ds == nullptr) return false;
  // The origin is the outer corner of the north-west pixel, and rows step south. Pixel centres
  // therefore start at x = 400012.5, and the southernmost row lies at 5200000 - 25 * 3999.5 =
  // 5100012.5, the first x and y of the height grid in main.
  double gt[6] = {400000.0, 25.0, 0.0, 5200000.0, 0.0, -25.0};
  ds->SetGeoTransform(gt);
  OGRSpatialReference srs;
  srs.importFromEPSG(32633);
  ds->SetSpatialRef(&srs);
  std::vector<float> row(kNodes);
  bool ok = true;
  for (int r = 0; r < kNodes && ok; ++r) {
    // Raster rows run from north to south while j counts from the south, so row 0 takes j = 3999.
    // Without the flip the raster would hold a mirrored landscape.
    for (int c = 0; c < kNodes; ++c) row[std::size_t(c)] = height(c, kNodes - 1 - r);
    ok = ds->GetRasterBand(1)->RasterIO(GF_Write, 0, r, kNodes, 1, row.data(), kNodes, 1,
                                        GDT_Float32, 0, 0, nullptr) == CE_None;
  }
  // Closing flushes the blocks GDAL still caches, so it must come before the file is opened again;
  // it is also reached when a row failed.
  GDALClose(ds);
  return ok;
}

// GDAL's warp of the raster into UTM zone 34 in memory, with the transformer's error threshold.
bool warp_alone(const fs::path& tif, const char* threshold, const std::string& threads) {
  // The open is part of the caller's timed span, as is reading the pixels from the file.
  GDALDatasetH src = GDALOpen(tif.c_str(), GA_ReadOnly);
  if (src == nullptr) return false;
  CPLStringList args;
  // The MEM format keeps the result in memory, so no output file is counted in the time. A
  // threshold of 0 selects the exact transformer; a positive one allows that error in pixels.
  for (const char* a :
       {"-of", "MEM", "-ot", "Float32", "-t_srs", "EPSG:32634", "-r", "bilinear", "-et", threshold})
    args.AddString(a);
  args.AddString("-wo");
  args.AddString(("NUM_THREADS=" + threads).c_str());
  GDALWarpAppOptions* o = GDALWarpAppOptionsNew(args.List(), nullptr);
  // With no destination dataset given, GDALWarp creates one and the caller owns it. The options
  // are needed only during the call.
  GDALDatasetH out = GDALWarp("", nullptr, 1, &src, o, nullptr);
  GDALWarpAppOptionsFree(o);
  const bool ok = out != nullptr;
  if (out != nullptr) GDALClose(out);
  GDALClose(src);
  return ok;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: import_bench WORK_DIR [REPEATS]\n");
    return 2;
  }
  const fs::path dir = fs::absolute(argv[1]) / "import4000";
  // atoi gives 0 for text that is not a number, and max raises that to one run, so the best times
  // are always measured ones.
  const int repeats = argc > 2 ? std::max(1, std::atoi(argv[2])) : 3;
  fs::create_directories(dir / "topography");

  surfgen::import::HeightGrid grid;
  // Nodes sit on the pixel centres of the GeoTIFF, half a cell in from its edge: x runs from
  // 400012.5 to 499987.5.
  for (int i = 0; i < kNodes; ++i) grid.x.push_back(400012.5 + 25.0 * i);
  for (int j = 0; j < kNodes; ++j) grid.y.push_back(5100012.5 + 25.0 * j);
  // Heights are stored with i fastest and j from the south: node (2, 1) is at index 4002.
  grid.z.resize(std::size_t(kNodes) * kNodes);
  for (int j = 0; j < kNodes; ++j)
    for (int i = 0; i < kNodes; ++i)
      grid.z[std::size_t(j) * kNodes + std::size_t(i)] = height(i, j);

  surfgen::RunParameters p;
  // The centre is the midpoint of the node coordinates, (400012.5 + 499987.5) / 2 = 450000, and
  // both centre values are exact in float.
  p.nir = p.njr = kNodes;
  p.xcentre = 450000.0f;
  p.ycentre = 5150000.0f;
  // Allocated once before the repeats, so the reading time leaves the allocation out.
  surfgen::TerrainGrid fine;
  if (!fine.x.allocate(kNodes, kNodes) || !fine.y.allocate(kNodes, kNodes) ||
      !fine.z.allocate(kNodes, kNodes)) {
    std::fprintf(stderr, "import_bench: cannot allocate\n");
    return 1;
  }
  if (!write_geotiff(dir / "dem.tif")) {
    std::fprintf(stderr, "import_bench: cannot write the GeoTIFF\n");
    return 1;
  }

  double best_write = 1e30, best_read = 1e30, best_import = 1e30, best_warped = 1e30;
  double best_translate = 1e30, best_gdal_warp = 1e30, best_exact = 1e30, best_exact_threads = 1e30,
         best_approx = 1e30;
  // This count goes only to the threaded warp and its label; the imports are not passed it.
  const int threads = surfgen::thread_setting(std::getenv("SURFGEN_THREADS")).threads;
  const std::string tif = (dir / "dem.tif").string(), case_dir = dir.string();
  // The warp at the spacing gdalwarp chooses, so that both write the same nodes (the importer's
  // own default for a warped fine grid is finer).
  std::string res_x, res_y;
  {
    OGRSpatialReference utm34;
    utm34.importFromEPSG(32634);
    GDALDatasetH src = GDALOpen(tif.c_str(), GA_ReadOnly);
    double sgt[6], extent[4];
    if (src == nullptr ||
        !surfgen::import::suggested_warp_grid(src, surfgen::import::wkt_of(utm34), sgt, extent))
      return 1;
    GDALClose(src);
    // The pixel height in a north-up geotransform is negative, so its sign is turned to give --res
    // two positive sizes.
    res_x = surfgen::plain_decimal(sgt[1]);
    res_y = surfgen::plain_decimal(-sgt[5]);
  }
  for (int k = 0; k < repeats; ++k) {
    auto t0 = Clock::now();
    // Must come before load_topography, which reads this same file; its data then normally comes
    // from the page cache, not the disk.
    if (!surfgen::import::write_height_grid(dir / "topography/roug.dat", grid).is_ok()) return 1;
    best_write = std::min(best_write, seconds_since(t0));

    std::ostringstream sink;
    surfgen::Console console(sink);
    surfgen::Extents extents;
    t0 = Clock::now();
    if (!surfgen::load_topography(dir, p, console, fine, extents).is_ok()) return 1;
    best_read = std::min(best_read, seconds_since(t0));

    // Both imports append to these two streams, and err is printed only when one of them fails.
    std::ostringstream out, err;
    t0 = Clock::now();
    if (surfgen::import::run_import({"fine", tif, "-C", case_dir}, out, err) != 0) {
      std::fprintf(stderr, "import_bench: %s", err.str().c_str());
      return 1;
    }
    best_import = std::min(best_import, seconds_since(t0));

    t0 = Clock::now();
    if (surfgen::import::run_import(
            {"fine", tif, "-C", case_dir, "--t-srs", "EPSG:32634", "--res", res_x, res_y}, out,
            err) != 0) {
      std::fprintf(stderr, "import_bench: %s", err.str().c_str());
      return 1;
    }
    best_warped = std::min(best_warped, seconds_since(t0));

    const std::string translate = "gdal_translate -q -of XYZ '" + tif + "' '" +
                                  (dir / "dem.xyz").string() + "' >/dev/null 2>&1";
    t0 = Clock::now();
    // The time includes starting the shell and the program. A program that is not on the PATH also
    // gives a nonzero status and ends the benchmark.
    if (std::system(translate.c_str()) != 0) {
      std::fprintf(stderr, "import_bench: gdal_translate failed\n");
      return 1;
    }
    best_translate = std::min(best_translate, seconds_since(t0));
    // Removed outside the timed span, so that each repeat creates the text file anew.
    fs::remove(dir / "dem.xyz");

    // The same warp with GDAL's programs: gdalwarp (its approximate default), then the text.
    const std::string warped = (dir / "warped.tif").string();
    // The && skips the translation when the warp fails and passes the failure on. With -overwrite,
    // a warped.tif left by an interrupted run is replaced.
    const std::string gdal_pair = "gdalwarp -q -overwrite -t_srs EPSG:32634 -r bilinear '" + tif +
                                  "' '" + warped +
                                  "' >/dev/null 2>&1 && gdal_translate -q -of XYZ '" + warped +
                                  "' '" + (dir / "dem.xyz").string() + "' >/dev/null 2>&1";
    t0 = Clock::now();
    if (std::system(gdal_pair.c_str()) != 0) {
      std::fprintf(stderr, "import_bench: gdalwarp or gdal_translate failed\n");
      return 1;
    }
    best_gdal_warp = std::min(best_gdal_warp, seconds_since(t0));
    fs::remove(dir / "dem.xyz");
    fs::remove(warped);

    // Three warps that differ from the first in one setting each: one exact thread, then the
    // thread count, then the error threshold.
    t0 = Clock::now();
    if (!warp_alone(dir / "dem.tif", "0", "1")) return 1;
    best_exact = std::min(best_exact, seconds_since(t0));
    t0 = Clock::now();
    if (!warp_alone(dir / "dem.tif", "0", std::to_string(threads))) return 1;
    best_exact_threads = std::min(best_exact_threads, seconds_since(t0));
    t0 = Clock::now();
    if (!warp_alone(dir / "dem.tif", "0.125", "1")) return 1;
    best_approx = std::min(best_approx, seconds_since(t0));
  }
  std::printf("%-28s %9s %13s %7s %15s\n", "case", "write s", "surfgen read s", "ratio",
              "whole import s");
  // The ratio is writing over reading, so 0.50 means that writing took half as long as reading.
  std::printf("%-28s %9.3f %13.3f %7.2f %15.3f\n", "fine 4000 x 4000 (GeoTIFF)", best_write,
              best_read, best_write / best_read, best_import);
  std::printf("\n%-44s %9s %16s\n", "whole import of the GeoTIFF", "s", "gdal_translate /");
  // The baseline of the next two rows, so it has no ratio. Those divide it by their own time: 6 s
  // against 0.5 s prints 12.0, and above 1 the import is the faster.
  std::printf("%-44s %9.3f\n", "gdal_translate -of XYZ", best_translate);
  std::printf("%-44s %9.3f %16.1f\n", "surfgen-import fine", best_import,
              best_translate / best_import);
  std::printf("%-44s %9.3f %16.1f\n", "surfgen-import fine --t-srs EPSG:32634 (exact)", best_warped,
              best_translate / best_warped);
  std::printf("%-44s %9.3f\n", "gdalwarp -t_srs EPSG:32634, gdal_translate -of XYZ",
              best_gdal_warp);
  // Here the GDAL pair is the dividend, since both sides then warp and write text.
  std::printf("%-44s %9.3f %16.1f\n", "surfgen-import --t-srs against the GDAL pair", best_warped,
              best_gdal_warp / best_warped);
  std::printf("\n%-44s %9s\n", "GDAL warp alone into EPSG:32634", "s");
  std::printf("%-44s %9.3f\n", "exact transformer (-et 0), 1 thread", best_exact);
  std::printf("%-44s %9.3f\n",
              ("exact transformer, " + std::to_string(threads) + " threads").c_str(),
              best_exact_threads);
  std::printf("%-44s %9.3f\n", "approximate (-et 0.125, gdalwarp's), 1 thread", best_approx);
  return 0;
}
