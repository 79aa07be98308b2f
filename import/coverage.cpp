/*
 * Picks the raster nodes that cover an extent and measures, side by side, how far the extent
 * sticks out past them. A window is measured in double precision against nodes or cell edges, a
 * footprint in float against the positions surfgen holds. The two can disagree by a rounding step,
 * which is why widened can extend a span whose end nodes round short of the footprint.
 */
#include "import/coverage.h"

#include <algorithm>
#include <cmath>

#include "support/number_format.h"

namespace surfgen::import {

// With nodes at 105, 115, ... 295, the extent 126 to 144 gives floor(2.1) = 2 and ceil(3.9) = 4.
Span cover(const Axis& axis, double a, double b) {
  Span s;
  if (axis.count <= 0) return s;
  const double lo = std::floor((a - axis.first) / axis.step);
  const double hi = std::ceil((b - axis.first) / axis.step);
  const double last = double(axis.count - 1);
  // Clamping comes before the cast, so a far-off extent cannot overflow the integer.
  s.lo = static_cast<std::int64_t>(std::clamp(lo, 0.0, last));
  s.hi = static_cast<std::int64_t>(std::clamp(hi, 0.0, last));
  // Clamping alone would leave node 0 for the extent 0 to 90 on that axis, so a miss is reset to
  // the empty span.
  if (b < axis.first || a > axis.at(axis.count - 1)) s = Span{};  // the extent misses the axis
  return s;
}

Shortfall shortfall(const Axis& x, const Axis& y, const Window& e, Reach reach) {
  Shortfall s;
  // Without nodes nothing is covered, so each side lacks the full width or height.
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

float centred(const Axis& axis, std::int64_t k, float centre) {
  // Rounding must come before the shift: 4100000.1 becomes 4100000, and less a centre of 4100000
  // that is 0, not 0.1.
  const float written = static_cast<float>(axis.at(k));
  return written - centre;
}

Shortfall shortfall(const Axis& x, const Axis& y, const Footprint& f) {
  Shortfall s;
  if (x.count <= 0 || y.count <= 0) {
    s.west = s.east = double(f.xmax) - f.xmin;
    s.south = s.north = double(f.ymax) - f.ymin;
    return s;
  }
  // Differences of the values surfgen compares, each rounded to float.
  const auto past = [](float a, float b) { return a > b ? double(a - b) : 0.0; };
  s.west = past(centred(x, 0, f.xcentre), f.xmin);
  s.east = past(f.xmax, centred(x, x.count - 1, f.xcentre));
  s.south = past(centred(y, 0, f.ycentre), f.ymin);
  s.north = past(f.ymax, centred(y, y.count - 1, f.ycentre));
  return s;
}

Span widened(const Axis& axis, Span span, float centre, float lo, float hi) {
  // An empty span has no end node to grow from. Otherwise each end moves one node at a time and
  // stops at the end of the axis, so the result may still fall short.
  if (span.size() <= 0) return span;
  while (span.lo > 0 && centred(axis, span.lo, centre) > lo) --span.lo;
  while (span.hi < axis.count - 1 && centred(axis, span.hi, centre) < hi) ++span.hi;
  return span;
}

std::string plain(double v) { return plain_decimal(static_cast<float>(v)); }

std::string Shortfall::text(const std::string& unit) const {
  std::string t;
  const std::pair<const char*, double> sides[] = {
      {"west", west}, {"east", east}, {"south", south}, {"north", north}};
  for (const auto& [name, by] : sides) {
    // Sides at 0 are left out, so the text is empty exactly when any() is false.
    if (!(by > 0.0)) continue;
    if (!t.empty()) t += ", ";
    t += std::string(name) + " by " + plain(by) + " " + unit;
  }
  return t;
}

Window grown(const Window& w, double mx, double my) {
  return Window{w.xmin - mx, w.ymin - my, w.xmax + mx, w.ymax + my};
}

}  // namespace surfgen::import
