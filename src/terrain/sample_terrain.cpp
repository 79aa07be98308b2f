#include "terrain/sample_terrain.h"

#include <algorithm>
#include <cassert>
#include <charconv>
#include <cmath>
#include <sstream>
#include <string>
#include <vector>

#include "support/free_line.h"
#include "support/missing_height.h"
#include "support/parallel.h"
#include "support/timeline.h"
#include "terrain/busca.h"

namespace surfgen {
namespace {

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
               std::int32_t i, std::int32_t j, const CellLocator* first, SearchHints* first_hints,
               const CellLocator* second, SearchHints* second_hints, float& xr, float& yr) {
  if (j < xg.nj()) {
    float xn = 0.0f;
    float yn = 0.0f;
    rotate_node(rotation, xg(i, j + 1), yg(i, j + 1), xn, yn);
    if (first != nullptr) prefetch_heights(*first, *first_hints, xn, yn);
    if (second != nullptr) prefetch_heights(*second, *second_hints, xn, yn);
  }
  rotate_node(rotation, xg(i, j), yg(i, j), xr, yr);
}

// A lookup whose height is not a number or infinite: a cell of zero width or height (nodes
// given twice, nir and njr swapped). No such height may reach the output files.
Status non_finite_height(const std::string& file, const CellCorner& cell, std::int32_t i,
                         std::int32_t j) {
  return Status::fail(kExitIo, file + ": the height at surface node (" + std::to_string(i) + ", " +
                                   std::to_string(j) + ") is not finite: terrain cell (" +
                                   std::to_string(cell.i) + ", " + std::to_string(cell.j) +
                                   ") is degenerate (its nodes coincide or are not in order)");
}

// The blend of two finite heights near the single-precision limit (terrain files of absurd
// heights): it may not reach the output files either.
Status non_finite_blend(const std::string& fine_file, const std::string& meso_file, std::int32_t i,
                        std::int32_t j, float ht, float hm) {
  auto shortest = [](float v) {
    char buf[32];
    return std::string(buf, std::to_chars(buf, buf + sizeof buf, v).ptr);
  };
  return Status::fail(kExitIo, "the height at surface node (" + std::to_string(i) + ", " +
                                   std::to_string(j) +
                                   ") is not finite: the blend of the fine height " + shortest(ht) +
                                   " (" + fine_file + ") and the mesoscale height " + shortest(hm) +
                                   " (" + meso_file + ") lies beyond single precision");
}

// Whether a corner of the cell a lookup used has the missing height: interpolating -999.0
// with real heights would make up terrain that is not there.
bool missing_corner(const TerrainGrid& grid, const CellCorner& cell) {
  const Array2D<float>& z = grid.z;
  return z(cell.i, cell.j) < kMissingHeightBelow || z(cell.i + 1, cell.j) < kMissingHeightBelow ||
         z(cell.i + 1, cell.j + 1) < kMissingHeightBelow ||
         z(cell.i, cell.j + 1) < kMissingHeightBelow;
}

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

namespace {

// Surface nodes per block of the sampling: large enough that handing blocks out costs nothing,
// small enough that every thread gets several blocks, so that all are busy to the end.
std::int64_t block_nodes(std::int64_t nodes, int threads) {
  constexpr std::int64_t kLargest = 4096;
  if (threads <= 1) return kLargest;
  return std::clamp<std::int64_t>(nodes / (8 * std::int64_t{threads}), 16, kLargest);
}

struct Sampler {
  const RunParameters& params;
  const Rotation& rotation;
  const Array2D<float>& xg;
  const Array2D<float>& yg;
  const CellLocator& fine;
  const Extents& fine_extents;
  const CellLocator* meso;
  const Extents* meso_extents;
  Array2D<float>& zg;

  // One lookup: the non-finite check first (a degenerate cell stops the run), then a cell with
  // a missing corner gives the missing height and sets missing_cell.
  Status lookup(const CellLocator& locator, float xr, float yr, std::int32_t i, std::int32_t j,
                SearchHints& hints, Console& console, float& h, bool& missing_cell) const {
    CellCorner cell;
    Status s = busca(xr, yr, h, locator, hints, console, &cell);
    if (!s.is_ok()) return s;
    if (!std::isfinite(h)) return non_finite_height(locator.grid.file, cell, i, j);
    missing_cell = missing_corner(locator.grid, cell);
    if (missing_cell) h = kMissingHeight;
    return Status::ok();
  }

  Status fine_only(std::int32_t i, std::int32_t j, SearchHints& hints, Console& console,
                   std::int64_t& missing_cells) const {
    float xr = 0.0f;
    float yr = 0.0f;
    turn_node(rotation, xg, yg, i, j, &fine, &hints, nullptr, nullptr, xr, yr);
    if (outside(fine_extents, xr, yr)) {
      report_outside(console, "error, point out", i, j);
      zg(i, j) = kMissingHeight;
      return Status::ok();
    }
    float h = 0.0f;
    bool missing_cell = false;
    Status s = lookup(fine, xr, yr, i, j, hints, console, h, missing_cell);
    if (!s.is_ok()) return s;
    if (missing_cell) ++missing_cells;
    zg(i, j) = h;
    return Status::ok();
  }

  Status blended(std::int32_t i, std::int32_t j, SearchHints& fine_hints, SearchHints& meso_hints,
                 Console& console, std::int64_t& missing_cells) const {
    float xr = 0.0f;
    float yr = 0.0f;
    turn_node(rotation, xg, yg, i, j, &fine, &fine_hints, meso, &meso_hints, xr, yr);

    float hm = kMissingHeight;
    bool meso_cell_missing = false;
    if (outside(*meso_extents, xr, yr)) {
      report_outside(console, "error, point outside mesoscale surf", i, j);
    } else {
      Status s = lookup(*meso, xr, yr, i, j, meso_hints, console, hm, meso_cell_missing);
      if (!s.is_ok()) return s;
    }

    float ht = kMissingHeight;
    bool fine_cell_missing = false;
    if (outside(fine_extents, xr, yr)) {
      report_outside(console, "error, point out outside topo.dat", i, j);
    } else {
      Status s = lookup(fine, xr, yr, i, j, fine_hints, console, ht, fine_cell_missing);
      if (!s.is_ok()) return s;
    }
    if (meso_cell_missing || fine_cell_missing) ++missing_cells;

    bool meso_missing = hm < kMissingHeightBelow;
    bool fine_missing = ht < kMissingHeightBelow;
    float z = kMissingHeight;
    if (!meso_missing && !fine_missing) {
      z = params.alfalayer == 0.0f ? ht : blend(xg, yg, i, j, params.alfalayer, ht, hm);
    } else if (!meso_missing) {
      z = hm;
    } else if (!fine_missing) {
      z = ht;
    }
    if (!std::isfinite(z)) return non_finite_blend(fine.grid.file, meso->grid.file, i, j, ht, hm);
    zg(i, j) = z;
    return Status::ok();
  }

  // Nodes first .. last - 1 in loop order (i outer, j inner), each search starting afresh at
  // the block's first node; stops at the first failure. Nodes on cells with a missing corner
  // are added to missing_cells.
  Status block(std::int64_t first, std::int64_t last, Console& console,
               std::int64_t& missing_cells) const {
    const std::int64_t nj = zg.nj();
    SearchHints fine_hints;
    SearchHints meso_hints;
    for (std::int64_t m = first; m < last; ++m) {
      const auto i = static_cast<std::int32_t>(m / nj + 1);
      const auto j = static_cast<std::int32_t>(m % nj + 1);
      Status s = meso == nullptr ? fine_only(i, j, fine_hints, console, missing_cells)
                                 : blended(i, j, fine_hints, meso_hints, console, missing_cells);
      if (!s.is_ok()) return s;
    }
    return Status::ok();
  }
};

// What one block leaves for the console and the run.
struct BlockResult {
  std::ostringstream text;
  Status status = Status::ok();
  std::int64_t missing_cells = 0;
};

}  // namespace

Status sample_terrain(const RunParameters& params, const Rotation& rotation,
                      const Array2D<float>& xg, const Array2D<float>& yg, const CellLocator& fine,
                      const Extents& fine_extents, const CellLocator* meso,
                      const Extents* meso_extents, Console& console, Array2D<float>& zg,
                      int threads, std::int64_t* missing_cells) {
  if (missing_cells != nullptr) *missing_cells = 0;
  std::int32_t ni = zg.ni();
  std::int32_t nj = zg.nj();
  if (params.ibcs != 0 && params.ibcs != 1) {
    // No terrain mode: a flat surface.
    for (std::int32_t j = 1; j <= nj; ++j) {
      for (std::int32_t i = 1; i <= ni; ++i) zg(i, j) = 0.0f;
    }
    return Status::ok();
  }
  assert(params.ibcs != 1 || (meso != nullptr && meso_extents != nullptr));  // the driver loads it

  const Sampler sampler{
      params,       rotation, xg, yg, fine, fine_extents, params.ibcs == 1 ? meso : nullptr,
      meso_extents, zg};

  timeline_mark("sampling");
  // Blocks are sampled at once and their console lines and failures taken in node order: the
  // first failure in that order ends the run, with exactly the lines before it.
  const std::int64_t nodes = std::int64_t{ni} * nj;
  const std::int64_t per_block = block_nodes(nodes, threads);
  const std::int64_t blocks = (nodes + per_block - 1) / per_block;
  const std::int64_t window = 4 * std::int64_t{std::max(threads, 1)};
  std::vector<BlockResult> results(
      static_cast<std::size_t>(std::min(window, std::max<std::int64_t>(blocks, 1))));
  Status outcome = Status::ok();
  run_blocks_in_order(
      threads, blocks, static_cast<std::int64_t>(results.size()),
      [&](std::int64_t b) {
        BlockResult& r = results[static_cast<std::size_t>(b) % results.size()];
        r.text.str(std::string());
        Console block_console(r.text);
        r.missing_cells = 0;
        r.status = sampler.block(b * per_block, std::min(nodes, (b + 1) * per_block), block_console,
                                 r.missing_cells);
      },
      [&](std::int64_t b) {
        BlockResult& r = results[static_cast<std::size_t>(b) % results.size()];
        console.lines(r.text.view());
        if (missing_cells != nullptr) *missing_cells += r.missing_cells;
        if (r.status.is_ok()) return true;
        outcome = r.status;
        return false;
      });
  return outcome;
}

}  // namespace surfgen
