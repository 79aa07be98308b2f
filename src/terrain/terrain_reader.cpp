#include "terrain/terrain_reader.h"

#include <cassert>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>
#include <string>

#include "support/free_line.h"
#include "terrain/node_records.h"

namespace surfgen {
namespace {

constexpr float kHuge = std::numeric_limits<float>::max();

// Opens for reading, creating the file empty when it is absent (its directory must exist).
std::FILE* open_or_create(const std::filesystem::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CREAT | O_CLOEXEC, 0666);
  if (fd < 0) return nullptr;
  std::FILE* f = ::fdopen(fd, "rb");
  if (f == nullptr) {
    int saved = errno;
    ::close(fd);
    errno = saved;
    return nullptr;
  }
  // Reads are whole blocks already; a stdio buffer would only add a copy.
  std::setvbuf(f, nullptr, _IONBF, 0);
  return f;
}

Status read_grid(const std::filesystem::path& case_dir, const char* label,
                 const char* console_text, Console& console, TerrainGrid& grid) {
  std::FILE* f = open_or_create(case_dir / label);
  if (f == nullptr) {
    return Status::fail(kExitIo, std::string(label) + ": cannot open: " + std::strerror(errno));
  }
  console.line(FreeLine().text(console_text).str());
  std::int64_t count = static_cast<std::int64_t>(grid.x.size());
  RecordError error;
  bool ok = read_node_records(f, kTerrainBlockSize, count, grid.x.data(), grid.y.data(),
                              grid.z.data(), error);
  std::fclose(f);
  if (!ok) {
    return Status::fail(kExitIo, std::string(label) + ":" + std::to_string(error.line) +
                                     ": node record " + std::to_string(error.record) + " of " +
                                     std::to_string(count) + ": " + error.reason);
  }
  return Status::ok();
}

void shift(TerrainGrid& grid, float xcentre, float ycentre) {
  float* x = grid.x.data();
  float* y = grid.y.data();
  std::size_t n = grid.x.size();
  for (std::size_t k = 0; k < n; ++k) x[k] = x[k] - xcentre;
  for (std::size_t k = 0; k < n; ++k) y[k] = y[k] - ycentre;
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

}  // namespace

Status load_topography(const std::filesystem::path& case_dir, const RunParameters& params,
                       Console& console, TerrainGrid& fine, Extents& extents) {
  Status s = read_grid(case_dir, "topography/roug.dat",
                       "... reading topography grid file \"TOPOGRAPHY/ROUG.DAT\"", console, fine);
  if (!s.is_ok()) return s;
  shift(fine, params.xcentre, params.ycentre);
  std::int32_t ni = fine.ni();
  std::int32_t nj = fine.nj();
  assert(ni >= 2 && nj >= 2);  // check_grid_parameters passed
  extents.xmin = fine.x(1, 1);
  extents.xmax = fine.x(ni, nj);
  extents.ymin = fine.y(1, 1);
  extents.ymax = fine.y(ni, nj);
  return Status::ok();
}

Status load_mesoscale(const std::filesystem::path& case_dir, const RunParameters& params,
                      Console& console, TerrainGrid& meso, Extents& extents) {
  Status s = read_grid(case_dir, "topography/topo.wrf",
                       "... reading mesoscale topography file \"TOPOGRAPHY/TOPO.WRF\"", console,
                       meso);
  if (!s.is_ok()) return s;
  shift(meso, params.xcentre, params.ycentre);
  bounds(meso.x, extents.xmin, extents.xmax);
  bounds(meso.y, extents.ymin, extents.ymax);
  return Status::ok();
}

}  // namespace surfgen
