#include "terrain/busca.h"

#include <algorithm>
#include <atomic>
#include <bit>
#include <cmath>
#include <cstdint>

#include "support/free_line.h"
#include "support/parallel.h"
#include "terrain/pnpoly.h"

namespace surfgen {
namespace {

constexpr std::int32_t kHalfWindow = 5;
constexpr std::int32_t kWindow = 2 * kHalfWindow + 1;

// Not a number anywhere fails too.
bool non_decreasing(const std::vector<float>& v) {
  for (std::size_t k = 1; k < v.size(); ++k) {
    if (!(v[k - 1] <= v[k])) return false;
  }
  return !v.empty() && v[0] == v[0];
}

// Squared distances from (px, py) to width nodes of one window row.
inline __attribute__((always_inline)) void squared_distances(float px, float py, const float* xs,
                                                             const float* ys, float* out,
                                                             std::int32_t width) {
  for (std::int32_t k = 0; k < width; ++k) {
    float dx = px - xs[k];
    float dy = py - ys[k];
    float sx = dx * dx;
    float sy = dy * dy;
    out[k] = sx + sy;
  }
}

// The same with the width known when compiling, so that the loop becomes whole vectors.
template <std::int32_t kWidth>
void squared_distances(float px, float py, const float* xs, const float* ys, float* out) {
  squared_distances(px, py, xs, ys, out, kWidth);
}

// Node positions for the cell test and the interpolation: from the two grid lines when the
// grid is rectilinear (the very same bits), so that a search reads the large arrays only for
// the heights.
struct NodeXY {
  const CellLocator& locator;
  float x(std::int32_t i, std::int32_t j) const {
    return locator.rectilinear ? locator.xs[static_cast<std::size_t>(i - 1)] : locator.grid.x(i, j);
  }
  float y(std::int32_t i, std::int32_t j) const {
    return locator.rectilinear ? locator.ys[static_cast<std::size_t>(j - 1)] : locator.grid.y(i, j);
  }
};

// Local coordinates xi, eta of (px, py) in the cell with lower corner (i0, j0).
void cell_coordinates(const NodeXY& g, std::int32_t i0, std::int32_t j0, float px, float py,
                      float& xi, float& eta) {
  float a = (g.x(i0, j0) + g.x(i0, j0 + 1)) * 0.5f;
  float b = (g.x(i0 + 1, j0) + g.x(i0 + 1, j0 + 1)) * 0.5f;
  float hx = (b - a) * 0.5f;
  xi = ((px - a) - hx) / hx;
  float d = (g.y(i0, j0) + g.y(i0 + 1, j0)) * 0.5f;
  float c = (g.y(i0 + 1, j0 + 1) + g.y(i0, j0 + 1)) * 0.5f;
  float hy = (c - d) * 0.5f;
  eta = ((py - d) - hy) / hy;
}

float interpolate(const NodeXY& g, std::int32_t i0, std::int32_t j0, float px, float py) {
  const Array2D<float>& z = g.locator.grid.z;
  float xi = 0.0f;
  float eta = 0.0f;
  cell_coordinates(g, i0, j0, px, py, xi, eta);
  float omx = 1.0f - xi;
  float opx = 1.0f + xi;
  float ome = 1.0f - eta;
  float ope = 1.0f + eta;
  float ta = ((z(i0, j0) * 0.25f) * omx) * ome;
  float tb = ((z(i0 + 1, j0) * 0.25f) * opx) * ome;
  float tc = ((z(i0 + 1, j0 + 1) * 0.25f) * opx) * ope;
  float td = ((z(i0, j0 + 1) * 0.25f) * omx) * ope;
  return ((ta + tb) + tc) + td;
}

bool within_unit(float v) { return v >= -1.0f && v <= 1.0f; }

// The four cells around the anchor in the order they are tried: offsets of the lower corner
// and the polygon walk, as (di, dj) from the anchor.
struct Candidate {
  std::int32_t di0, dj0;
  std::int32_t walk[4][2];
};
constexpr Candidate kCandidates[4] = {
    {-1, -1, {{0, 0}, {0, -1}, {-1, -1}, {-1, 0}}},
    {-1, 0, {{0, 0}, {-1, 0}, {-1, 1}, {0, 1}}},
    {0, 0, {{0, 0}, {0, 1}, {1, 1}, {1, 0}}},
    {0, -1, {{0, 0}, {1, 0}, {1, -1}, {0, -1}}},
};

}  // namespace

CellLocator::CellLocator(const TerrainGrid& g, int threads) : grid(g) {
  std::int32_t ni = g.ni();
  std::int32_t nj = g.nj();
  if (ni < 2 || nj < 2) return;
  std::int32_t jm = nj / 2;
  std::int32_t im = ni / 2;
  row.resize(static_cast<std::size_t>(ni));
  column.resize(static_cast<std::size_t>(nj));
  for (std::int32_t i = 1; i <= ni; ++i) row[static_cast<std::size_t>(i - 1)] = g.x(i, jm);
  for (std::int32_t j = 1; j <= nj; ++j) column[static_cast<std::size_t>(j - 1)] = g.y(im, j);
  row_ordered = non_decreasing(row);
  column_ordered = non_decreasing(column);

  // Rows are checked in parts at once (from 2^16 nodes, as a mesoscale grid of 601 x 601 has);
  // a part stops early once any part found a difference.
  std::atomic<bool> differs{false};
  const int parts = static_cast<std::int64_t>(ni) * nj < (std::int64_t{1} << 16) ? 1 : threads;
  run_on_threads(parts, [&](int t) {
    const std::int32_t first = static_cast<std::int32_t>(1 + std::int64_t{nj} * t / parts);
    const std::int32_t last = static_cast<std::int32_t>(std::int64_t{nj} * (t + 1) / parts);
    for (std::int32_t j = first; j <= last && !differs.load(std::memory_order_relaxed); ++j) {
      for (std::int32_t i = 1; i <= ni; ++i) {
        if (std::bit_cast<std::uint32_t>(g.x(i, j)) != std::bit_cast<std::uint32_t>(g.x(i, 1)) ||
            std::bit_cast<std::uint32_t>(g.y(i, j)) != std::bit_cast<std::uint32_t>(g.y(1, j))) {
          differs = true;
          break;
        }
      }
    }
  });
  rectilinear = !differs;
  if (rectilinear) {
    xs.resize(static_cast<std::size_t>(ni));
    ys.resize(static_cast<std::size_t>(nj));
    for (std::int32_t i = 1; i <= ni; ++i) xs[static_cast<std::size_t>(i - 1)] = g.x(i, 1);
    for (std::int32_t j = 1; j <= nj; ++j) ys[static_cast<std::size_t>(j - 1)] = g.y(1, j);
  }
}

std::int32_t first_guess_scan(const float* v, std::int32_t n, float p) {
  std::int32_t guess = -1;
  for (std::int32_t i = 1; i <= n - 1; ++i) {
    float lo = v[i - 1];
    float hi = v[i];
    if ((lo <= p && p < hi) || lo == p) guess = i;
  }
  if (guess == -1) {
    // Points on the last node line, or beyond either end, still get a cell.
    if (p < v[0]) {
      guess = 1;
    } else if (p >= v[n - 1]) {
      guess = n - 1;
    }
  }
  return guess;
}

std::int32_t first_guess_hinted(const float* v, std::int32_t n, float p, std::int32_t& hint) {
  if (p < v[0]) return 1;
  if (p >= v[n - 1]) return n - 1;
  if (!(p >= v[0])) return -1;
  // Here v(1) <= p < v(n). The scan's answer is the last i with v(i) <= p: in a line that
  // never falls, v(i + 1) > p follows for it, and no later i has v(i) == p. Gallop from the
  // hint towards it, then bisect the last stride. Successive points are usually close. The
  // strides run in 64 bits, so that no bound overflows on the largest grids.
  std::int64_t lo = std::clamp(hint, std::int32_t{1}, n - 1);
  std::int64_t hi = lo;  // the answer lies in lo .. hi once both bounds hold
  if (v[lo - 1] <= p) {
    std::int64_t stride = 1;
    while (hi < n - 1 && v[hi] <= p) {
      lo = hi + 1;
      hi = std::min<std::int64_t>(n - 1, hi + stride);
      stride *= 2;
    }
  } else {
    std::int64_t stride = 1;
    while (v[lo - 1] > p) {
      hi = lo - 1;
      lo = std::max<std::int64_t>(1, lo - stride);
      stride *= 2;
    }
  }
  while (lo < hi) {
    std::int64_t mid = lo + (hi - lo + 1) / 2;
    if (v[mid - 1] <= p) {
      lo = mid;
    } else {
      hi = mid - 1;
    }
  }
  hint = static_cast<std::int32_t>(lo);
  return hint;
}

void nearest_node_scan(const TerrainGrid& g, float px, float py, std::int32_t i0, std::int32_t i1,
                       std::int32_t j0, std::int32_t j1, std::int32_t& ia, std::int32_t& ja) {
  float best = 1.0e30f;
  for (std::int32_t j = j0; j <= j1; ++j) {
    for (std::int32_t i = i0; i <= i1; ++i) {
      float dx = px - g.x(i, j);
      float dy = py - g.y(i, j);
      float sx = dx * dx;
      float sy = dy * dy;
      float d = std::sqrt(sx + sy);
      if (d <= best) {
        best = d;
        ia = i;
        ja = j;
      }
    }
  }
}

void nearest_node(const TerrainGrid& g, float px, float py, std::int32_t i0, std::int32_t i1,
                  std::int32_t j0, std::int32_t j1, std::int32_t& ia, std::int32_t& ja) {
  std::int32_t width = i1 - i0 + 1;
  std::int32_t rows = j1 - j0 + 1;
  if (width < 1 || rows < 1) return;
  if (width > kWindow || rows > kWindow) {
    nearest_node_scan(g, px, py, i0, i1, j0, j1, ia, ja);
    return;
  }
  // The walk keeps the last node whose distance is <= the smallest so far, starting from
  // 1.0e30: that is the last node whose distance equals the smallest distance, when that is
  // <= 1.0e30. The root is monotonic, so the smallest distance is the root of the smallest
  // squared sum, and only sums just above that one can share its root. Each step below is a
  // loop without a carried choice, so that it vectorises.
  constexpr std::int32_t kStride = 12;
  static_assert(kStride >= kWindow && kStride % 4 == 0);
  float sums[kWindow * kStride];
  for (std::int32_t r = 0; r < rows; ++r) {
    const float* xs = &g.x(i0, j0 + r);
    const float* ys = &g.y(i0, j0 + r);
    float* row = &sums[r * kStride];
    if (width == kWindow && i1 < g.ni()) {
      // The usual full window: whole vectors, reading one real node past it (masked below).
      squared_distances<kStride>(px, py, xs, ys, row);
    } else if (width == kWindow) {
      squared_distances<kWindow>(px, py, xs, ys, row);
    } else {
      squared_distances(px, py, xs, ys, row, width);
    }
    for (std::int32_t k = width; k < kStride; ++k) row[k] = INFINITY;
  }
  std::int32_t total = rows * kStride;
  float lane[4] = {INFINITY, INFINITY, INFINITY, INFINITY};
  for (std::int32_t k = 0; k < total; k += 4) {
    for (std::int32_t l = 0; l < 4; ++l) lane[l] = sums[k + l] < lane[l] ? sums[k + l] : lane[l];
  }
  float least = std::min(std::min(lane[0], lane[1]), std::min(lane[2], lane[3]));
  float best = std::sqrt(least);
  if (!(best <= 1.0e30f)) return;
  // Every sum whose root equals best lies at or below this bound.
  float above = std::nextafter(best, INFINITY);
  float bound = std::nextafter(above * above, INFINITY);
  for (std::int32_t end = total; end > 0;) {
    std::int32_t last = -1;
    for (std::int32_t k = 0; k < end; ++k) last = sums[k] <= bound ? k : last;
    if (last < 0) return;
    if (std::sqrt(sums[last]) == best) {
      ia = i0 + last % kStride;
      ja = j0 + last / kStride;
      return;
    }
    end = last;
  }
}

void nearest_node_rectilinear(const float* xs, const float* ys, float px, float py, std::int32_t i0,
                              std::int32_t i1, std::int32_t j0, std::int32_t j1, std::int32_t& ia,
                              std::int32_t& ja) {
  std::int32_t width = i1 - i0 + 1;
  std::int32_t rows = j1 - j0 + 1;
  if (width < 1 || rows < 1 || width > kWindow || rows > kWindow) return;
  // Node (i, j) of the walk has the distance sqrt(sx(i) + sy(j)), with the same operations.
  float sx[kWindow];
  float sy[kWindow];
  float least_x = INFINITY;
  float least_y = INFINITY;
  for (std::int32_t k = 0; k < width; ++k) {
    float dx = px - xs[i0 - 1 + k];
    sx[k] = dx * dx;
    least_x = sx[k] < least_x ? sx[k] : least_x;
  }
  for (std::int32_t k = 0; k < rows; ++k) {
    float dy = py - ys[j0 - 1 + k];
    sy[k] = dy * dy;
    least_y = sy[k] < least_y ? sy[k] : least_y;
  }
  // A rounded sum never falls when either term grows, nor does its root: the smallest
  // distance is the root of the two smallest terms, and a row can hold a node at that
  // distance only if its term with the smallest x term reaches it.
  float best = std::sqrt(least_x + least_y);
  if (!(best <= 1.0e30f)) return;
  for (std::int32_t r = rows - 1; r >= 0; --r) {
    if (std::sqrt(least_x + sy[r]) != best) continue;
    for (std::int32_t k = width - 1; k >= 0; --k) {
      if (std::sqrt(sx[k] + sy[r]) == best) {
        ia = i0 + k;
        ja = j0 + r;
        return;
      }
    }
  }
}

void prefetch_heights(const CellLocator& locator, SearchHints& hints, float px, float py) {
  if (!locator.row_ordered || !locator.column_ordered) return;
  const TerrainGrid& g = locator.grid;
  std::int32_t ig = first_guess_hinted(locator.row.data(), g.ni(), px, hints.ahead_row);
  std::int32_t jg = first_guess_hinted(locator.column.data(), g.nj(), py, hints.ahead_column);
  if (ig < 1 || jg < 1) return;
  __builtin_prefetch(&g.z(ig, jg));
  __builtin_prefetch(&g.z(ig, jg + 1));
}

Status busca(float px, float py, float& pz, const CellLocator& locator, SearchHints& hints,
             Console& console, CellCorner* corner) {
  const TerrainGrid& grid = locator.grid;
  const NodeXY g{locator};
  std::int32_t ni = grid.ni();
  std::int32_t nj = grid.nj();
  std::int32_t ia = -1;
  std::int32_t ja = -1;
  if (ni >= 2 && nj >= 2) {
    std::int32_t ig = locator.row_ordered
                          ? first_guess_hinted(locator.row.data(), ni, px, hints.row)
                          : first_guess_scan(locator.row.data(), ni, px);
    std::int32_t jg = locator.column_ordered
                          ? first_guess_hinted(locator.column.data(), nj, py, hints.column)
                          : first_guess_scan(locator.column.data(), nj, py);
    ia = ig;
    ja = jg;
    // The window in 64 bits: ig + 5 must not wrap on a grid of nearly 2^31 nodes a side.
    const auto i0 =
        static_cast<std::int32_t>(std::max<std::int64_t>(1, std::int64_t{ig} - kHalfWindow));
    const auto i1 =
        static_cast<std::int32_t>(std::min<std::int64_t>(ni, std::int64_t{ig} + kHalfWindow));
    const auto j0 =
        static_cast<std::int32_t>(std::max<std::int64_t>(1, std::int64_t{jg} - kHalfWindow));
    const auto j1 =
        static_cast<std::int32_t>(std::min<std::int64_t>(nj, std::int64_t{jg} + kHalfWindow));
    if (locator.rectilinear) {
      nearest_node_rectilinear(locator.xs.data(), locator.ys.data(), px, py, i0, i1, j0, j1, ia,
                               ja);
    } else {
      nearest_node(grid, px, py, i0, i1, j0, j1, ia, ja);
    }
  }
  // A grid without a cell ends here too.
  if (ia == -1 || ja == -1) {
    console.line(FreeLine().text("ERROR type 1").str());
    return Status::fail(kExitStopped);
  }

  bool fits[4];
  for (int c = 0; c < 4; ++c) {
    std::int32_t i0 = ia + kCandidates[c].di0;
    std::int32_t j0 = ja + kCandidates[c].dj0;
    fits[c] = i0 >= 1 && i0 + 1 <= ni && j0 >= 1 && j0 + 1 <= nj;
    if (!fits[c]) continue;
    float vx[5];
    float vy[5];
    for (int k = 0; k < 4; ++k) {
      std::int32_t i = ia + kCandidates[c].walk[k][0];
      std::int32_t j = ja + kCandidates[c].walk[k][1];
      vx[k] = g.x(i, j);
      vy[k] = g.y(i, j);
    }
    vx[4] = vx[0];
    vy[4] = vy[0];
    std::int32_t side = -1;
    pnpoly(px, py, vx, vy, 5, side);
    if (side == 1) {
      pz = interpolate(g, i0, j0, px, py);
      if (corner != nullptr) *corner = CellCorner{i0, j0};
      return Status::ok();
    }
  }

  // Near the border the cell that holds the point may not have the nearest node as its lower
  // corner: take the first cell whose local coordinates hold it.
  if (ia == 1 || ia == ni || ja == 1 || ja == nj) {
    for (int c = 0; c < 4; ++c) {
      if (!fits[c]) continue;
      std::int32_t i0 = ia + kCandidates[c].di0;
      std::int32_t j0 = ja + kCandidates[c].dj0;
      float xi = 0.0f;
      float eta = 0.0f;
      cell_coordinates(g, i0, j0, px, py, xi, eta);
      if (within_unit(xi) && within_unit(eta)) {
        pz = interpolate(g, i0, j0, px, py);
        if (corner != nullptr) *corner = CellCorner{i0, j0};
        return Status::ok();
      }
    }
  }
  pz = interpolate(g, std::min(ia, ni - 1), std::min(ja, nj - 1), px, py);
  if (corner != nullptr) *corner = CellCorner{std::min(ia, ni - 1), std::min(ja, nj - 1)};
  return Status::ok();
}

}  // namespace surfgen
