#pragma once
// Cell search and bilinear interpolation in a terrain grid.

#include <cstdint>
#include <vector>

#include "support/console.h"
#include "support/status.h"
#include "terrain/terrain_grid.h"

namespace surfgen {

// The last first guesses of one run of searches: successive points lie close together, so the
// next search starts from them. Any hint gives the same cells, only sooner or later.
struct SearchHints {
  std::int32_t row = 1;
  std::int32_t column = 1;
  std::int32_t ahead_row = 1;  // the same for the points that prefetch_heights sees
  std::int32_t ahead_column = 1;
};

// Per-grid facts found once, so that the search of each point costs the same on any grid size:
// the first guess gallops from the last point's cell where the middle row and column do not
// fall (equal neighbours, as overlapping tiles give, are searched alike), and a rectilinear grid
// is searched along its two grid lines.
struct CellLocator {
  // The rectilinear check reads every node, on up to threads threads.
  explicit CellLocator(const TerrainGrid& grid, int threads = 1);
  const TerrainGrid& grid;
  bool row_ordered = false;     // gx(., nj/2) non-decreasing
  bool column_ordered = false;  // gy(ni/2, .) non-decreasing
  std::vector<float> row;       // gx(1..ni, nj/2), contiguous
  std::vector<float> column;    // gy(ni/2, 1..nj), contiguous
  // x depends on i alone and y on j alone (bit for bit), as in gridded elevation data; then
  // xs and ys hold gx(1..ni, 1) and gy(1, 1..nj).
  bool rectilinear = false;
  std::vector<float> xs;
  std::vector<float> ys;
};

// First guess along a middle line v(1..n): the last i < n with v(i) <= p < v(i+1) or
// v(i) == p; else 1 when p < v(1), n - 1 when p >= v(n), -1 otherwise (not a number).
std::int32_t first_guess_scan(const float* v, std::int32_t n, float p);

// The same index as first_guess_scan for a non-decreasing line, searching outward from hint
// (the cost grows with the logarithm of the distance from it); hint becomes the result.
std::int32_t first_guess_hinted(const float* v, std::int32_t n, float p, std::int32_t& hint);

// Nearest node to (px, py) in columns i0..i1 and rows j0..j1 (ties to the later node, j outer);
// (ia, ja) stay as given when no distance is <= 1.0e30.
void nearest_node_scan(const TerrainGrid& grid, float px, float py, std::int32_t i0,
                       std::int32_t i1, std::int32_t j0, std::int32_t j1, std::int32_t& ia,
                       std::int32_t& ja);

// The same node as nearest_node_scan, found faster for windows of up to 11 x 11 nodes.
void nearest_node(const TerrainGrid& grid, float px, float py, std::int32_t i0, std::int32_t i1,
                  std::int32_t j0, std::int32_t j1, std::int32_t& ia, std::int32_t& ja);

// The same anchor as nearest_node on a rectilinear grid whose lines are xs and ys, from the
// smallest squared distance along each line: no other pair can reach the smallest root.
// The window is at most 11 x 11 nodes, as busca's is.
void nearest_node_rectilinear(const float* xs, const float* ys, float px, float py, std::int32_t i0,
                              std::int32_t i1, std::int32_t j0, std::int32_t j1, std::int32_t& ia,
                              std::int32_t& ja);

// Asks the memory system for the heights of the cell that (px, py) will most likely fall in,
// so that they arrive while the current point is searched. Changes nothing.
void prefetch_heights(const CellLocator& locator, SearchHints& hints, float px, float py);

// Lower-corner node of the cell a height was interpolated in.
struct CellCorner {
  std::int32_t i = 0;
  std::int32_t j = 0;
};

// Height pz at (px, py), interpolated in the cell whose lower corner goes to *corner when given;
// the first guesses start from hints and update them. The locator holds nothing that changes,
// so threads share it, each with hints of its own. A point that finds no anchor writes
// "ERROR type 1" and fails with exit status 1.
Status busca(float px, float py, float& pz, const CellLocator& locator, SearchHints& hints,
             Console& console, CellCorner* corner = nullptr);

}  // namespace surfgen
