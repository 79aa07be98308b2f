#include "grid/position_check.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <vector>

#include "support/free_line.h"
#include "support/parallel.h"

namespace surfgen {
namespace {

// Node (i, j) as the sampling and both files see it.
bool finite_node(const Array2D<float>& xg, const Array2D<float>& yg, const Rotation& rotation,
                 float xcentre, float ycentre, std::int32_t i, std::int32_t j) {
  const float x = xg(i, j);
  const float y = yg(i, j);
  float xr = 0.0f;
  float yr = 0.0f;
  rotate_node(rotation, x, y, xr, yr);
  const float xw = xr + xcentre;
  const float yw = yr + ycentre;
  // A turned position that is not finite makes its sum not finite too.
  return std::isfinite(x) && std::isfinite(y) && std::isfinite(xw) && std::isfinite(yw);
}

}  // namespace

Status check_node_positions(const Array2D<float>& xg, const Array2D<float>& yg,
                            const Rotation& rotation, float xcentre, float ycentre,
                            Console& console, int threads) {
  // Storage order first (the usual case: all finite), rows by parts on all threads from 2^16
  // nodes (a node costs a turn and four tests, about a nanosecond); the node order only to name
  // the node.
  const std::int32_t nj = xg.nj();
  const int parts = std::int64_t{xg.ni()} * nj < (std::int64_t{1} << 16) ? 1 : std::max(threads, 1);
  std::vector<char> finite(static_cast<std::size_t>(parts), 1);
  run_on_threads(parts, [&](int t) {
    const auto first = static_cast<std::int32_t>(1 + std::int64_t{nj} * t / parts);
    const auto last = static_cast<std::int32_t>(std::int64_t{nj} * (t + 1) / parts);
    bool all = true;
    for (std::int32_t j = first; j <= last; ++j) {
      for (std::int32_t i = 1; i <= xg.ni(); ++i) {
        all &= finite_node(xg, yg, rotation, xcentre, ycentre, i, j);
      }
    }
    finite[static_cast<std::size_t>(t)] = all;
  });
  if (std::all_of(finite.begin(), finite.end(), [](char f) { return f != 0; })) {
    return Status::ok();
  }
  for (std::int32_t i = 1; i <= xg.ni(); ++i) {
    for (std::int32_t j = 1; j <= xg.nj(); ++j) {
      if (finite_node(xg, yg, rotation, xcentre, ycentre, i, j)) continue;
      console.line(FreeLine()
                       .text("Invalid run parameters: grid node not finite in single precision "
                             "(i, j):")
                       .integer(i)
                       .integer(j)
                       .str());
      return Status::fail(kExitStopped);
    }
  }
  return Status::ok();
}

}  // namespace surfgen
