#include "terrain/terrain_reader.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cassert>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "support/free_line.h"
#include "support/input_file.h"
#include "support/parallel.h"
#include "support/timeline.h"
#include "terrain/node_records.h"

namespace surfgen {
namespace {

constexpr float kHuge = std::numeric_limits<float>::max();

// Reads the grid's records, each x and y shifted to the case centre as it is stored.
Status read_grid(const std::filesystem::path& case_dir, const char* label, bool meso,
                 Console& console, int threads, const RunParameters& params, TerrainGrid& grid) {
  const std::string name = terrain_report_name(case_dir, label);
  grid.file = name;
  InputFile in = open_input_file(case_dir / label, true);
  if (in.fd < 0) return Status::fail(kExitIo, name + ": cannot open: " + in.error);
  const int fd = in.fd;
  announce_terrain_reading(console, meso);
  std::int64_t count = static_cast<std::int64_t>(grid.x.size());
  RecordError error;
  ReadPlan plan;
  plan.threads = threads;
  plan.x_shift = params.xcentre;
  plan.y_shift = params.ycentre;
  struct stat st {};
  if (threads > 1 && ::fstat(fd, &st) == 0) {
    // Several chunks per thread, at most 256 KiB each so that the buffers of all threads stay
    // small (each thread holds up to two chunks, each with room for its numbers); small files
    // in small chunks, so that every count is used. A line that runs on past a chunk by more
    // than a chunk sends the file to the stream reader.
    const auto size = static_cast<std::size_t>(st.st_size);
    plan.chunk_size = std::clamp<std::size_t>(size / (4 * static_cast<std::size_t>(threads)), 256,
                                              std::size_t{256} << 10);
    plan.long_line = std::max(plan.chunk_size, std::size_t{64} << 10);
  }
  bool ok = read_node_records(fd, plan, count, grid.x.data(), grid.y.data(), grid.z.data(), error);
  ::close(fd);
  if (!ok && error.out_of_memory) return allocation_refused();
  if (!ok) {
    std::string report = name + ":" + std::to_string(error.line) + ": node record " +
                         std::to_string(error.record) + " of " + std::to_string(count) + ": " +
                         error.reason;
    if (in.created) report += std::string(" (") + kCreatedNote + ")";
    return Status::fail(kExitIo, report);
  }
  return Status::ok();
}

// Smallest and largest value, not-a-number passed over; all not-a-number gives NaN bounds,
// no value at all gives lo = +huge, hi = -huge.
void bounds(const Array2D<float>& a, float& lo, float& hi) {
  const float* v = a.data();
  std::size_t n = a.size();
  lo = kHuge;
  hi = -kHuge;
  if (n == 0) return;
  std::size_t k = 0;
  while (k < n && std::isnan(v[k])) ++k;
  if (k == n) {
    lo = hi = std::numeric_limits<float>::quiet_NaN();
    return;
  }
  lo = hi = v[k];
  for (; k < n; ++k) {
    if (v[k] > hi) hi = v[k];
    if (v[k] < lo) lo = v[k];
  }
}

std::string coordinates(float x, float y) {
  char buf[64];
  char* p = buf;
  *p++ = '(';
  p = std::to_chars(p, buf + sizeof buf, x).ptr;
  *p++ = ',';
  *p++ = ' ';
  p = std::to_chars(p, buf + sizeof buf, y).ptr;
  *p++ = ')';
  return std::string(buf, p);
}

// The cell search and the fine extents take node (1, 1) as the south-west corner and node
// (ni, nj) as the north-east one; a grid stored otherwise would give a surface of nothing but
// missing heights without a word.
Status check_node_order(const std::string& name, const TerrainGrid& grid) {
  std::int32_t ni = grid.ni();
  std::int32_t nj = grid.nj();
  if (ni < 1 || nj < 1) return Status::ok();
  float x1 = grid.x(1, 1);
  float y1 = grid.y(1, 1);
  float xn = grid.x(ni, nj);
  float yn = grid.y(ni, nj);
  if (xn > x1 && yn > y1) return Status::ok();
  return Status::fail(
      kExitIo, name + ": node (" + std::to_string(ni) + ", " + std::to_string(nj) + ") at " +
                   coordinates(xn, yn) + " is not right of and above node (1, 1) at " +
                   coordinates(x1, y1) +
                   " (relative to the centre): x must grow along each row of records and the "
                   "rows must run from south to north; a raster stored north row first must "
                   "have its rows reversed");
}

// Where a row of records stops growing in x, or a column in y: the first node in record order
// and the neighbour it does not grow to. In a grid read with the wrong nir and njr (swapped, or
// any pair of the same product) the rows no longer line up with the file's own; such a grid runs
// (its heights are what the cell search makes of it), so it gets a note, not a failure.
struct ShapeBreak {
  std::int64_t record = -1;  // the node's record, from 0; -1: none
  bool along_x = true;       // x along the row, else y along the column
};

ShapeBreak first_shape_break(const TerrainGrid& grid, int threads) {
  const std::int32_t ni = grid.ni();
  const std::int32_t nj = grid.nj();
  const int parts = std::int64_t{ni} * nj < (std::int64_t{1} << 20) ? 1 : std::max(threads, 1);
  std::vector<ShapeBreak> found(static_cast<std::size_t>(parts));
  run_on_threads(parts, [&](int t) {
    const auto first = static_cast<std::int32_t>(1 + std::int64_t{nj} * t / parts);
    const auto last = static_cast<std::int32_t>(std::int64_t{nj} * (t + 1) / parts);
    for (std::int32_t j = first; j <= last; ++j) {
      // The whole row at once (loops without an early exit, so that they vectorise); the node
      // only once the row has one.
      const float* x = &grid.x(1, j);
      const float* y = &grid.y(1, j);
      bool grows = true;
      for (std::int32_t k = 0; k + 1 < ni; ++k) grows &= x[k + 1] > x[k];
      if (j < nj) {
        const float* above = &grid.y(1, j + 1);
        for (std::int32_t k = 0; k < ni; ++k) grows &= above[k] > y[k];
      }
      if (grows) continue;
      for (std::int32_t i = 1; i <= ni; ++i) {
        const bool x_grows = i == ni || grid.x(i + 1, j) > grid.x(i, j);
        const bool y_grows = j == nj || grid.y(i, j + 1) > grid.y(i, j);
        if (x_grows && y_grows) continue;
        found[static_cast<std::size_t>(t)] =
            ShapeBreak{std::int64_t{j - 1} * ni + (i - 1), !x_grows};
        return;
      }
    }
  });
  for (const ShapeBreak& b : found) {
    if (b.record >= 0) return b;
  }
  return ShapeBreak{};
}

std::string node_at(const TerrainGrid& grid, std::int32_t i, std::int32_t j) {
  return "node (" + std::to_string(i) + ", " + std::to_string(j) + ") at " +
         coordinates(grid.x(i, j), grid.y(i, j));
}

}  // namespace

std::string terrain_report_name(const std::filesystem::path& case_dir, const char* file) {
  return (case_dir / file).lexically_normal().string();
}

void announce_terrain_reading(Console& console, bool meso) {
  console.line(FreeLine()
                   .text(meso ? "... reading mesoscale topography file \"TOPOGRAPHY/TOPO.WRF\""
                              : "... reading topography grid file \"TOPOGRAPHY/ROUG.DAT\"")
                   .str());
  console.flush();
}

std::string grid_shape_note(const TerrainGrid& grid, const char* sizes, int threads) {
  const ShapeBreak b = first_shape_break(grid, threads);
  if (b.record < 0) return {};
  const auto i = static_cast<std::int32_t>(b.record % grid.ni() + 1);
  const auto j = static_cast<std::int32_t>(b.record / grid.ni() + 1);
  const std::string next = b.along_x ? node_at(grid, i + 1, j) : node_at(grid, i, j + 1);
  return grid.file + ": " + (b.along_x ? "x" : "y") + " does not increase from " +
         node_at(grid, i, j) + " to " + next + " (relative to the centre, along its " +
         (b.along_x ? "row" : "column") + " of a grid read as " + std::to_string(grid.ni()) +
         " x " + std::to_string(grid.nj()) + " nodes): " + sizes + " may not match the file";
}

Status load_topography(const std::filesystem::path& case_dir, const RunParameters& params,
                       Console& console, TerrainGrid& fine, Extents& extents, int threads,
                       std::string* note) {
  Status s = read_grid(case_dir, kFineTerrainFile, false, console, threads, params, fine);
  if (!s.is_ok()) return s;
  timeline_mark("check fine grid");
  if (Status order = check_node_order(fine.file, fine); !order.is_ok()) return order;
  std::int32_t ni = fine.ni();
  std::int32_t nj = fine.nj();
  assert(ni >= 2 && nj >= 2);  // check_grid_parameters passed
  extents.xmin = fine.x(1, 1);
  extents.xmax = fine.x(ni, nj);
  extents.ymin = fine.y(1, 1);
  extents.ymax = fine.y(ni, nj);
  if (note != nullptr) *note = grid_shape_note(fine, "nir and njr", threads);
  return Status::ok();
}

Status load_mesoscale(const std::filesystem::path& case_dir, const RunParameters& params,
                      Console& console, TerrainGrid& meso, Extents& extents, int threads,
                      std::string* note) {
  Status s = read_grid(case_dir, kMesoTerrainFile, true, console, threads, params, meso);
  if (!s.is_ok()) return s;
  timeline_mark("check mesoscale grid");
  if (Status order = check_node_order(meso.file, meso); !order.is_ok()) return order;
  bounds(meso.x, extents.xmin, extents.xmax);
  bounds(meso.y, extents.ymin, extents.ymax);
  if (note != nullptr) *note = grid_shape_note(meso, "nim and njm", threads);
  return Status::ok();
}

}  // namespace surfgen
