#pragma once
// Which nodes of a raster cover an extent, and what it lacks when it does not.

#include <cstdint>
#include <string>

#include "import/footprint.h"
#include "import/import_options.h"

namespace surfgen::import {

// Node k of an axis lies at first + k * step (step > 0), for k in [0, count).
struct Axis {
  double first = 0.0;
  double step = 1.0;
  std::int64_t count = 0;
  double at(std::int64_t k) const { return first + double(k) * step; }
};

// Nodes lo..hi of an axis; empty when hi < lo.
struct Span {
  std::int64_t lo = 0, hi = -1;
  std::int64_t size() const { return hi - lo + 1; }
};

// The nodes from the last one at or below a to the first one at or above b, clipped to the axis.
Span cover(const Axis& axis, double a, double b);

// What an extent must lie within: the outermost nodes (the terrain surfgen can interpolate), or
// the outer edges of the cells around them (all a raster holds).
enum class Reach { nodes, cell_edges };

// How far the extent reaches past the reach of the axes on each side (0 where it does not).
struct Shortfall {
  double west = 0.0, east = 0.0, south = 0.0, north = 0.0;
  bool any() const { return west > 0.0 || east > 0.0 || south > 0.0 || north > 0.0; }
  // "west by 350 m, north by 12.5 m": plain decimals, as the nearest float prints
  std::string text(const std::string& unit = "m") const;
};
Shortfall shortfall(const Axis& x, const Axis& y, const Window& extent, Reach reach);

// Node k as surfgen holds it: written as a float, then shifted by the centre in float.
float centred(const Axis& axis, std::int64_t k, float centre);

// How far the footprint reaches past the outermost nodes as surfgen holds them (a node exactly
// on the footprint's edge covers it, as surfgen's extents test takes it).
Shortfall shortfall(const Axis& x, const Axis& y, const Footprint& footprint);

// span grown by nodes of the axis until its end nodes, as surfgen holds them, reach lo and hi
// (centred), as far as the axis goes.
Span widened(const Axis& axis, Span span, float centre, float lo, float hi);

// A number in plain decimal form: the shortest digits that give v back as a float.
std::string plain(double v);

// The extent grown by mx on the west and east and my on the south and north.
Window grown(const Window& w, double mx, double my);

}  // namespace surfgen::import
