#include "grid/position_check.h"

#include <cmath>
#include <cstdint>

#include "support/free_line.h"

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
                            Console& console) {
  // Storage order first (the usual case: all finite); the node order only to name the node.
  bool all_finite = true;
  for (std::int32_t j = 1; j <= xg.nj(); ++j) {
    for (std::int32_t i = 1; i <= xg.ni(); ++i) {
      all_finite &= finite_node(xg, yg, rotation, xcentre, ycentre, i, j);
    }
  }
  if (all_finite) return Status::ok();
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
