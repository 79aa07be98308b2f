#include "import/footprint.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <new>
#include <sstream>
#include <vector>

#include "config/keyword_file.h"
#include "grid/grid_check.h"
#include "grid/rotation.h"
#include "grid/stretched_grid.h"
#include "support/array2d.h"
#include "support/memory_room.h"

namespace surfgen::import {
namespace {

// Extremes of the turned nodes xs x ys.
Footprint turned_extremes(const RunParameters& p, const std::vector<float>& xs,
                          const std::vector<float>& ys) {
  const Rotation r = make_rotation(grid_angle(p.rot));
  Footprint f;
  f.xcentre = p.xcentre;
  f.ycentre = p.ycentre;
  f.xmin = f.ymin = std::numeric_limits<float>::infinity();
  f.xmax = f.ymax = -std::numeric_limits<float>::infinity();
  for (float y : ys) {
    for (float x : xs) {
      float xr = 0.0f, yr = 0.0f;
      rotate_node(r, x, y, xr, yr);
      f.xmin = std::min(f.xmin, xr);
      f.xmax = std::max(f.xmax, xr);
      f.ymin = std::min(f.ymin, yr);
      f.ymax = std::max(f.ymax, yr);
    }
  }
  return f;
}

}  // namespace

Footprint surface_footprint(const RunParameters& p) {
  std::ostringstream sink;  // surfgen's rejection lines are not this program's output
  Console console(sink);
  // Only the grid is checked: the terrain counts are what the import is about to set.
  RunParameters grid_only = p;
  grid_only.ibcs = 0;
  grid_only.nir = grid_only.njr = 2;
  if (!check_grid_parameters(grid_only, console).is_ok()) {
    return turned_extremes(p, {p.xmin, p.xmax}, {p.ymin, p.ymax});
  }
  // The grid is built whole, as surfgen builds it: two arrays of floats, checked before asked.
  const std::uint64_t nodes = std::uint64_t(p.nig - 1) * std::uint64_t(p.njg - 1);
  Array2D<float> xg, yg;
  if (!check_memory_room(nodes * 2 * sizeof(float), 1).is_ok() ||
      !xg.allocate(p.nig - 1, p.njg - 1) || !yg.allocate(p.nig - 1, p.njg - 1)) {
    throw std::bad_alloc();  // as every other allocation of the importer
  }
  build_stretched_grid(p, xg, yg);
  std::vector<float> xs, ys;
  for (std::int32_t i = 1; i <= xg.ni(); ++i) xs.push_back(xg(i, 1));
  for (std::int32_t j = 1; j <= yg.nj(); ++j) ys.push_back(yg(1, j));
  return turned_extremes(p, xs, ys);
}

namespace {

Status read_footprint_keys(const std::filesystem::path& dir, std::optional<Footprint>& footprint) {
  footprint.reset();
  const std::filesystem::path path = dir / "preproc.cfg";
  std::error_code ec;
  if (!std::filesystem::exists(path, ec)) return Status::ok();

  std::ostringstream sink;  // surfgen's not-found lines are not this program's output
  Console console(sink);
  // Value of key, or NaN when no line holds it.
  auto lookup = [&](const LineBuffer& buffer, const char* key, const char* label,
                    float& value) -> Status {
    int error_flag = 0;
    if (Status s = stringparser(key, buffer, error_flag, label, console, value); !s.is_ok()) {
      return s;
    }
    if (error_flag != 0) value = std::numeric_limits<float>::quiet_NaN();
    return Status::ok();
  };

  LineBuffer preproc;
  if (Status s = load_keyword_file(path, true, preproc); !s.is_ok()) return s;
  RunParameters p;
  const char* const keys[] = {"xcentre", "ycentre", "xmin", "xmax", "ymin", "ymax", "rot"};
  float* const values[] = {&p.xcentre, &p.ycentre, &p.xmin, &p.xmax, &p.ymin, &p.ymax, &p.rot};
  for (int k = 0; k < 7; ++k) {
    if (Status s = lookup(preproc, keys[k], "PREPROC.CFG", *values[k]); !s.is_ok()) return s;
    if (std::isnan(*values[k])) {
      return Status::fail(kExitIo, path.lexically_normal().string() + ": key '" + keys[k] +
                                       "' not found; the footprint needs xcentre, ycentre, xmin, "
                                       "xmax, ymin, ymax and rot (or pass --window)");
    }
  }
  // The grid's own keys, when the case has them, give its nodes exactly.
  float cofx = NAN, cofy = NAN, nig = NAN, njg = NAN;
  if (Status s = lookup(preproc, "cofx", "PREPROC.CFG", cofx); !s.is_ok()) return s;
  if (Status s = lookup(preproc, "cofy", "PREPROC.CFG", cofy); !s.is_ok()) return s;
  const std::filesystem::path korvel_path = dir / "korvel.cfg";
  if (std::filesystem::is_regular_file(korvel_path, ec)) {
    LineBuffer korvel;
    if (Status s = load_keyword_file(korvel_path, true, korvel); !s.is_ok()) return s;
    if (Status s = lookup(korvel, "nig", "KORVEL.CFG", nig); !s.is_ok()) return s;
    if (Status s = lookup(korvel, "njg", "KORVEL.CFG", njg); !s.is_ok()) return s;
  }
  // Counts beyond a few million nodes a side are no grid surfgen builds: take the corners.
  const auto count = [](float v) {
    return std::isfinite(v) && v >= 0.0f && v <= 1e7f ? static_cast<std::int32_t>(v) : 0;
  };
  p.cofx = std::isnan(cofx) ? 0.0f : cofx;
  p.cofy = std::isnan(cofy) ? 0.0f : cofy;
  p.nig = count(nig);
  p.njg = count(njg);
  footprint = surface_footprint(p);
  return Status::ok();
}

}  // namespace

Status read_footprint(const std::filesystem::path& dir, std::optional<Footprint>& footprint) {
  return refused_memory_as_status([&] { return read_footprint_keys(dir, footprint); });
}

}  // namespace surfgen::import
