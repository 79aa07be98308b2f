#include "import/coverage.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

namespace surfgen::import {

Span cover(const Axis& axis, double a, double b) {
  Span s;
  if (axis.count <= 0) return s;
  const double lo = std::floor((a - axis.first) / axis.step);
  const double hi = std::ceil((b - axis.first) / axis.step);
  const double last = double(axis.count - 1);
  s.lo = static_cast<std::int64_t>(std::clamp(lo, 0.0, last));
  s.hi = static_cast<std::int64_t>(std::clamp(hi, 0.0, last));
  if (b < axis.first || a > axis.at(axis.count - 1)) s = Span{};  // the extent misses the axis
  return s;
}

Shortfall shortfall(const Axis& x, const Axis& y, const Window& e, Reach reach) {
  Shortfall s;
  if (x.count <= 0 || y.count <= 0) {
    s.west = s.east = e.xmax - e.xmin;
    s.south = s.north = e.ymax - e.ymin;
    return s;
  }
  const bool edges = reach == Reach::cell_edges;
  // An edge missed by a thousandth of a cell (as when typed from gdalinfo's rounded corners)
  // is no shortfall.
  const auto past = [edges](double by, double step) {
    return by > (edges ? 1e-3 * step : 0.0) ? by : 0.0;
  };
  const double hx = edges ? 0.5 * x.step : 0.0, hy = edges ? 0.5 * y.step : 0.0;
  s.west = past((x.first - hx) - e.xmin, x.step);
  s.east = past(e.xmax - (x.at(x.count - 1) + hx), x.step);
  s.south = past((y.first - hy) - e.ymin, y.step);
  s.north = past(e.ymax - (y.at(y.count - 1) + hy), y.step);
  return s;
}

std::string Shortfall::text() const {
  std::string t;
  const std::pair<const char*, double> sides[] = {
      {"west", west}, {"east", east}, {"south", south}, {"north", north}};
  for (const auto& [name, by] : sides) {
    if (!(by > 0.0)) continue;
    char buf[64];
    std::snprintf(buf, sizeof buf, "%s by %.6g m", name, by);
    if (!t.empty()) t += ", ";
    t += buf;
  }
  return t;
}

Window grown(const Window& w, double mx, double my) {
  return Window{w.xmin - mx, w.ymin - my, w.xmax + mx, w.ymax + my};
}

}  // namespace surfgen::import
