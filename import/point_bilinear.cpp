#include "import/point_bilinear.h"

#include <gdal_priv.h>
#include <ogr_spatialref.h>

#include <algorithm>
#include <cmath>
#include <memory>

#include "import/gdal_handles.h"
#include "support/parallel.h"

namespace surfgen::import {
namespace {

using Transform = std::unique_ptr<OGRCoordinateTransformation>;

// A transformation of its own for each block: one is not shared between threads. Null and
// true when the positions are in the raster's frame already.
bool make_transform(const PixelMap& map, Transform& t) {
  if (map.frame_wkt.empty()) return true;
  OGRSpatialReference from, to;
  if (from.importFromWkt(map.frame_wkt.c_str()) != OGRERR_NONE ||
      to.importFromWkt(map.raster_wkt.c_str()) != OGRERR_NONE)
    return false;
  from.SetAxisMappingStrategy(OAMS_TRADITIONAL_GIS_ORDER);
  to.SetAxisMappingStrategy(OAMS_TRADITIONAL_GIS_ORDER);
  t.reset(OGRCreateCoordinateTransformation(&from, &to));
  return t != nullptr;
}

// x, y (n positions) into pixel coordinates through t (null: none) and the inverse
// geotransform inv; ok[k] false where the transform failed or gave no finite position.
void pixels_of(OGRCoordinateTransformation* t, const double inv[6], double* x, double* y, int* ok,
               std::size_t n) {
  std::fill(ok, ok + n, 1);
  if (t != nullptr) t->Transform(n, x, y, nullptr, ok);
  for (std::size_t k = 0; k < n; ++k) {
    if (ok[k] == 0 || !std::isfinite(x[k]) || !std::isfinite(y[k])) {
      ok[k] = 0;
      continue;
    }
    const double u = inv[0] + x[k] * inv[1] + y[k] * inv[2];
    const double v = inv[3] + x[k] * inv[4] + y[k] * inv[5];
    x[k] = u;
    y[k] = v;
  }
}

// Where a pixel coordinate lies between the cell centres of an axis of n cells: the lower
// corner and the weight of the upper one. false outside the outermost centres.
bool corner_of(double p, int n, int& c0, double& f) {
  const double a = p - 0.5;
  if (!(a >= 0.0 && a <= double(n - 1))) return false;
  c0 = std::min(static_cast<int>(std::floor(a)), std::max(0, n - 2));
  f = a - double(c0);
  return true;
}

// What one block of rows found: the range of lower corners its nodes need (pass one), or its
// missing nodes (pass two).
struct BlockResult {
  bool transform = true;
  int c_lo = INT32_MAX, c_hi = -1, r_lo = INT32_MAX, r_hi = -1;
  std::int64_t missing = 0;
  bool outside_window = false;
};

// The values of a window of the band's cells, with which of them are nodata.
struct Cells {
  int c0 = 0, r0 = 0, w = 0, h = 0;
  std::vector<double> value;
  std::vector<unsigned char> nodata;
};

}  // namespace

bool to_pixels(const PixelMap& map, std::vector<double>& x, std::vector<double>& y,
               std::vector<int>& ok) {
  Transform t;
  if (!make_transform(map, t)) return false;
  double inv[6];
  if (!GDALInvGeoTransform(const_cast<double*>(map.geotransform.data()), inv)) return false;
  ok.assign(x.size(), 1);
  pixels_of(t.get(), inv, x.data(), y.data(), ok.data(), x.size());
  return true;
}

Status sample_point_bilinear(GDALRasterBand& band, const PixelMap& map,
                             const std::vector<double>& x, const std::vector<double>& y,
                             int threads, const std::string& raster, HeightGrid& grid,
                             const std::function<void(double)>& progress) {
  const auto fail = [&raster](const std::string& why) {
    return Status::fail(kExitIo, raster + ": " + why);
  };
  double inv[6];
  if (!GDALInvGeoTransform(const_cast<double*>(map.geotransform.data()), inv))
    return fail("its geotransform cannot be inverted");
  {
    Transform t;
    if (!make_transform(map, t))
      return fail("cannot be transformed into the case frame: " + QuietErrors::last());
  }
  const int width = band.GetXSize(), height = band.GetYSize();
  const std::size_t ni = x.size();
  const std::int64_t nj = std::int64_t(y.size());
  // The positions as written.
  std::vector<double> xs(ni);
  for (std::size_t i = 0; i < ni; ++i) xs[i] = double(float(x[i]));

  const std::int64_t rows_per_block = std::max<std::int64_t>(1, nj / (8 * std::max(1, threads)));
  const std::int64_t blocks = (nj + rows_per_block - 1) / rows_per_block;
  std::vector<BlockResult> results(static_cast<std::size_t>(blocks));
  Cells cells;
  grid.z.assign(ni * std::size_t(nj), kMissing);

  // One block's rows through the transform; each node handed to visit(i, j, u, v) when it lies
  // within the outermost cell centres, to outside(i, j) when it does not.
  const auto each_node = [&](std::int64_t b, BlockResult& r, const auto& visit,
                             const auto& outside) {
    QuietErrors quiet;  // GDAL's messages on this thread too
    Transform t;
    if (!make_transform(map, t)) {
      r.transform = false;
      return;
    }
    std::vector<double> u(ni), v(ni);
    std::vector<int> ok(ni);
    const std::int64_t j1 = std::min(nj, (b + 1) * rows_per_block);
    for (std::int64_t j = b * rows_per_block; j < j1; ++j) {
      std::copy(xs.begin(), xs.end(), u.begin());
      std::fill(v.begin(), v.end(), double(float(y[std::size_t(j)])));
      pixels_of(t.get(), inv, u.data(), v.data(), ok.data(), ni);
      for (std::size_t i = 0; i < ni; ++i) {
        int c = 0, rr = 0;
        double fx = 0.0, fy = 0.0;
        if (ok[i] != 0 && corner_of(u[i], width, c, fx) && corner_of(v[i], height, rr, fy)) {
          visit(i, j, c, rr, fx, fy, r);
        } else {
          outside(i, j, r);
        }
      }
    }
  };
  const std::int64_t window = 2 * std::int64_t(std::max(1, threads));
  bool transform_failed = false;
  const auto consume = [&](double base) {
    return [&, base](std::int64_t b) {
      if (!results[std::size_t(b)].transform) {
        transform_failed = true;
        return false;
      }
      if (progress) progress(base + 0.5 * double(b + 1) / double(blocks));
      return true;
    };
  };

  // Pass one: the cells the nodes need.
  run_blocks_in_order(
      threads, blocks, window,
      [&](std::int64_t b) {
        BlockResult& r = results[std::size_t(b)];
        each_node(
            b, r,
            [](std::size_t, std::int64_t, int c, int rr, double, double, BlockResult& res) {
              res.c_lo = std::min(res.c_lo, c);
              res.c_hi = std::max(res.c_hi, c);
              res.r_lo = std::min(res.r_lo, rr);
              res.r_hi = std::max(res.r_hi, rr);
            },
            [](std::size_t, std::int64_t, BlockResult&) {});
      },
      consume(0.0));
  if (transform_failed)
    return fail("cannot be transformed into the case frame: " + QuietErrors::last());
  BlockResult all;
  for (const BlockResult& r : results) {
    all.c_lo = std::min(all.c_lo, r.c_lo);
    all.c_hi = std::max(all.c_hi, r.c_hi);
    all.r_lo = std::min(all.r_lo, r.r_lo);
    all.r_hi = std::max(all.r_hi, r.r_hi);
  }
  grid.missing = std::int64_t(ni) * nj;
  if (all.c_hi < 0) return Status::ok();  // no node within the raster's cell centres

  // The window of cells: from the lowest lower corner to the highest upper one.
  cells.c0 = all.c_lo;
  cells.r0 = all.r_lo;
  cells.w = std::min(width - 1, all.c_hi + 1) - all.c_lo + 1;
  cells.h = std::min(height - 1, all.r_hi + 1) - all.r_lo + 1;
  const std::size_t count = std::size_t(cells.w) * std::size_t(cells.h);
  cells.value.resize(count);
  if (band.RasterIO(GF_Read, cells.c0, cells.r0, cells.w, cells.h, cells.value.data(), cells.w,
                    cells.h, GDT_Float64, 0, 0, nullptr) != CE_None) {
    return fail("cannot read: " + QuietErrors::last());
  }
  int has_nodata = 0;
  const float nodata = static_cast<float>(band.GetNoDataValue(&has_nodata));
  cells.nodata.resize(count);
  for (std::size_t k = 0; k < count; ++k) {
    const double value = cells.value[k];
    cells.nodata[k] = !std::isfinite(value) || (has_nodata != 0 && float(value) == nodata);
  }

  // Pass two: the heights.
  for (BlockResult& r : results) r = BlockResult{};
  run_blocks_in_order(
      threads, blocks, window,
      [&](std::int64_t b) {
        BlockResult& r = results[std::size_t(b)];
        each_node(
            b, r,
            [&](std::size_t i, std::int64_t j, int c, int rr, double fx, double fy,
                BlockResult& res) {
              const double wx[2] = {1.0 - fx, fx}, wy[2] = {1.0 - fy, fy};
              double z = 0.0;
              bool missing = false;
              for (int dy = 0; dy < 2; ++dy) {
                for (int dx = 0; dx < 2; ++dx) {
                  const double w = wy[dy] * wx[dx];
                  if (!(w > 0.0)) continue;  // a corner the node does not need
                  const int cc = c + dx - cells.c0, cr = rr + dy - cells.r0;
                  if (cc < 0 || cr < 0 || cc >= cells.w || cr >= cells.h) {
                    res.outside_window = true;
                    missing = true;
                    continue;
                  }
                  const std::size_t k = std::size_t(cr) * std::size_t(cells.w) + std::size_t(cc);
                  if (cells.nodata[k] != 0) missing = true;
                  z += w * cells.value[k];
                }
              }
              if (missing) {
                ++res.missing;
              } else {
                grid.z[std::size_t(j) * ni + i] = static_cast<float>(z);
              }
            },
            [](std::size_t, std::int64_t, BlockResult& res) { ++res.missing; });
      },
      consume(0.5));
  if (transform_failed)
    return fail("cannot be transformed into the case frame: " + QuietErrors::last());
  grid.missing = 0;
  for (const BlockResult& r : results) {
    // The two passes transform the same positions alike; a node past the window would mean
    // they did not, and its height would be made up.
    if (r.outside_window) return fail("gave positions that changed between two transforms");
    grid.missing += r.missing;
  }
  return Status::ok();
}

}  // namespace surfgen::import
