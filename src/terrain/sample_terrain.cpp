#include "terrain/sample_terrain.h"

#include <cassert>
#include <cmath>
#include <string>

#include "support/free_line.h"
#include "terrain/busca.h"

namespace surfgen {
namespace {

constexpr float kMissing = -999.0f;
constexpr float kMissingBelow = -998.0f;

bool outside(const Extents& e, float x, float y) {
  return x > e.xmax || x < e.xmin || y > e.ymax || y < e.ymin;
}

// b when a > b or a is not a number, else a.
float min_of(float a, float b) {
  if (a > b) return b;
  if (std::isnan(a)) return b;
  return a;
}

void report_outside(Console& console, const char* text, std::int32_t i, std::int32_t j) {
  console.line(FreeLine().text(text).integer(i).integer(j).str());
}

float blend(const Array2D<float>& xg, const Array2D<float>& yg, std::int32_t i, std::int32_t j,
            float alfalayer, float ht, float hm) {
  std::int32_t ni = xg.ni();
  std::int32_t nj = xg.nj();
  // Distances to the grid's own edges, in the unturned grid.
  float d1 = xg(i, j) - xg(1, j);
  float d2 = xg(ni, j) - xg(i, j);
  float d3 = yg(i, j) - yg(i, 1);
  float d4 = yg(i, nj) - yg(i, j);
  float dmin = min_of(min_of(min_of(d1, d2), d3), d4);
  float u = std::fabs(dmin) / alfalayer - 0.5f;
  float t = u + u;
  if (t > 1.0f || std::isnan(t)) t = 1.0f;
  float w = smoother(t, 0.0f, 1.0f, 5.0f);
  float rest = 1.0f - w;
  float fine_part = w * ht;
  float meso_part = rest * hm;
  return fine_part + meso_part;
}

// Node (i, j) turned by the grid angle. The heights around the next node of the loop,
// (i, j + 1), are requested from memory meanwhile: on a large terrain grid nearly every node
// lands in rows that are not in the cache.
void turn_node(const Rotation& rotation, const Array2D<float>& xg, const Array2D<float>& yg,
               std::int32_t i, std::int32_t j, const CellLocator* first,
               const CellLocator* second, float& xr, float& yr) {
  if (j < xg.nj()) {
    float xn = 0.0f;
    float yn = 0.0f;
    rotate_node(rotation, xg(i, j + 1), yg(i, j + 1), xn, yn);
    if (first != nullptr) prefetch_heights(*first, xn, yn);
    if (second != nullptr) prefetch_heights(*second, xn, yn);
  }
  rotate_node(rotation, xg(i, j), yg(i, j), xr, yr);
}

// A lookup whose height is not a number or infinite: a cell of zero width or height (nodes
// given twice, nir and njr swapped). No such height may reach the output files.
Status non_finite_height(const char* file, const CellCorner& cell, std::int32_t i,
                         std::int32_t j) {
  return Status::fail(kExitIo, std::string(file) + ": the height at surface node (" +
                                   std::to_string(i) + ", " + std::to_string(j) +
                                   ") is not finite: terrain cell (" + std::to_string(cell.i) +
                                   ", " + std::to_string(cell.j) +
                                   ") is degenerate (its nodes coincide or are not in order)");
}

constexpr const char* kFineFile = "topography/roug.dat";
constexpr const char* kMesoFile = "topography/topo.wrf";

}  // namespace

float smoother(float s, float lo, float hi, float k) {
  float ds = s - lo;
  float span = hi - lo;
  float scaled = ds * k;
  float q = scaled / span;
  float t1 = std::tanh(q);
  float t2 = std::tanh(k);
  float r = t1 / t2;
  float sum = 1.0f + r;
  return 0.5f * sum;
}

Status sample_terrain(const RunParameters& params, const Rotation& rotation,
                      const Array2D<float>& xg, const Array2D<float>& yg,
                      const TerrainGrid& fine, const Extents& fine_extents,
                      const TerrainGrid* meso, const Extents* meso_extents, Console& console,
                      Array2D<float>& zg) {
  std::int32_t ni = zg.ni();
  std::int32_t nj = zg.nj();
  if (params.ibcs != 0 && params.ibcs != 1) {
    // No terrain mode: a flat surface.
    for (std::int32_t j = 1; j <= nj; ++j) {
      for (std::int32_t i = 1; i <= ni; ++i) zg(i, j) = 0.0f;
    }
    return Status::ok();
  }

  CellLocator fine_locator(fine);

  if (params.ibcs == 0) {
    for (std::int32_t i = 1; i <= ni; ++i) {
      for (std::int32_t j = 1; j <= nj; ++j) {
        float xr = 0.0f;
        float yr = 0.0f;
        turn_node(rotation, xg, yg, i, j, &fine_locator, nullptr, xr, yr);
        if (outside(fine_extents, xr, yr)) {
          report_outside(console, "error, point out", i, j);
          zg(i, j) = kMissing;
          continue;
        }
        float h = 0.0f;
        CellCorner cell;
        Status s = busca(xr, yr, h, fine_locator, console, &cell);
        if (!s.is_ok()) return s;
        if (!std::isfinite(h)) return non_finite_height(kFineFile, cell, i, j);
        zg(i, j) = h;
      }
    }
    return Status::ok();
  }

  assert(meso != nullptr && meso_extents != nullptr);  // the driver loads it for ibcs = 1
  CellLocator meso_locator(*meso);
  float alfalayer = params.alfalayer;
  for (std::int32_t i = 1; i <= ni; ++i) {
    for (std::int32_t j = 1; j <= nj; ++j) {
      float xr = 0.0f;
      float yr = 0.0f;
      turn_node(rotation, xg, yg, i, j, &fine_locator, &meso_locator, xr, yr);

      float hm = kMissing;
      if (outside(*meso_extents, xr, yr)) {
        report_outside(console, "error, point outside mesoscale surf", i, j);
      } else {
        CellCorner cell;
        Status s = busca(xr, yr, hm, meso_locator, console, &cell);
        if (!s.is_ok()) return s;
        if (!std::isfinite(hm)) return non_finite_height(kMesoFile, cell, i, j);
      }

      float ht = kMissing;
      if (outside(fine_extents, xr, yr)) {
        report_outside(console, "error, point out outside topo.dat", i, j);
      } else {
        CellCorner cell;
        Status s = busca(xr, yr, ht, fine_locator, console, &cell);
        if (!s.is_ok()) return s;
        if (!std::isfinite(ht)) return non_finite_height(kFineFile, cell, i, j);
      }

      bool meso_missing = hm < kMissingBelow;
      bool fine_missing = ht < kMissingBelow;
      float z = kMissing;
      if (!meso_missing && !fine_missing) {
        z = alfalayer == 0.0f ? ht : blend(xg, yg, i, j, alfalayer, ht, hm);
      } else if (!meso_missing) {
        z = hm;
      } else if (!fine_missing) {
        z = ht;
      }
      zg(i, j) = z;
    }
  }
  return Status::ok();
}

}  // namespace surfgen
