#pragma once
// A terrain grid as the importer builds it, and its records as surfgen reads them.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string_view>
#include <vector>

#include "support/missing_height.h"
#include "support/status.h"

namespace surfgen::import {

// The missing height (support/missing_height.h), by the name the importer's callers know.
inline constexpr float kMissing = kMissingHeight;

// Nodes at x[i], y[j] (both growing: west to east, south to north) in absolute case
// coordinates; z holds x.size() * y.size() heights, i fastest, south row first.
struct HeightGrid {
  std::vector<double> x, y;
  std::vector<float> z;
  std::int64_t missing = 0;  // heights set to kMissingHeight
  int threads = 0;           // the threads its import may use; 0: SURFGEN_THREADS
};

// Fails with exit status 2 when two neighbouring positions are the same single-precision
// value (the spacing is too fine for the coordinates' size), since surfgen cannot tell the
// nodes apart then.
Status check_positions(const HeightGrid& grid);

// Hands grid's records to sink: one record "x y z" per line, as write_height_grid writes them.
Status write_height_records(const HeightGrid& grid,
                            const std::function<bool(std::string_view)>& sink,
                            const std::function<void(double)>& progress = {});

// Writes grid to path through a temporary, one record "x y z" per line, j outer and i inner;
// each number in the shortest form that reads back as the same float, a missing height as
// -999.0. progress gets the fraction written.
Status write_height_grid(const std::filesystem::path& path, const HeightGrid& grid,
                         const std::function<void(double)>& progress = {});

}  // namespace surfgen::import
