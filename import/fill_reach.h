#pragma once
// How far a fill of voids reached: the distance from each filled cell to the nearest cell
// that held data before, on cells whose sides may differ.

#include <cstdint>
#include <vector>

namespace surfgen::import {

// Cells of a w x h raster, row after row: 0 nodata, 1 data from the start, 2 filled. The
// largest distance from a filled cell to the nearest data cell, with along the distance between
// the centres of neighbours in a row and across in a column; 0 when none was filled, and
// infinity when filled cells have no data cell at all.
double farthest_fill(const std::vector<std::uint8_t>& state, int w, int h, double along,
                     double across);

}  // namespace surfgen::import
