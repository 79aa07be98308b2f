#include "grid/grid_check.h"

#include <cstdint>
#include <string>

#include "grid/axis_layout.h"
#include "grid/ratio_solver.h"
#include "support/free_line.h"

namespace surfgen {
namespace {

// Largest relative residual a stalled ratio may leave and still be used (with a warning).
constexpr float kStallLimit = 1e-3f;

struct Direction {
  const char* axis;    // "x" or "y"
  const char* nodes;   // "nig" or "njg"
  const char* count;   // "NI" or "NJ"
  const char* width;   // "cofx" or "cofy"
  const char* low;     // "xmin" or "ymin"
  const char* high;    // "xmax" or "ymax"
  std::int32_t plus_one;  // nig or njg
  float a;
  float lo;
  float hi;
};

Status reject(Console& console, const FreeLine& line) {
  console.line(line.str());
  return Status::fail(kExitStopped);
}

std::string prefix(const Direction& d) {
  return std::string("Invalid run parameters: ") + d.axis + " direction, ";
}

// Node count, central width and central cell of one direction.
Status check_direction(const Direction& d, Console& console) {
  // nig >= 3 is NI >= 2 without forming nig - 1 for the most negative nig.
  if (d.plus_one < 3) {
    return reject(console, FreeLine()
                               .text(prefix(d) + d.count + " = " + d.nodes + " - 1 must be at least 2 (" +
                                     d.nodes + "):")
                               .integer(d.plus_one));
  }
  if (!(d.a > 0.0f)) {
    return reject(console, FreeLine()
                               .text(prefix(d) + "central cell width " + d.width + " must be positive (" +
                                     d.width + "):")
                               .real(d.a));
  }
  const std::int32_t N = d.plus_one - 1;
  const CentralIndex c = central_index(N, d.lo, d.hi);
  if (!c.inside) {
    const std::string share = std::string("(0 - ") + d.low + ") * " + d.count + " / (" + d.high + " - " +
                              d.low + ")";
    return reject(console, FreeLine()
                               .text(prefix(d) + "central cell outside the grid, need " + d.low + " < 0 < " +
                                     d.high + " and 1 <= int(" + share + ") <= " + d.count + " - 1 (" +
                                     d.count + ", " + d.low + ", " + d.high + ", " + share + "):")
                               .integer(N)
                               .real(d.lo)
                               .real(d.hi)
                               .real(c.share));
  }
  return Status::ok();
}

// One zone with free nodes: bracketed on [0, 2], then solved; a stall is reported at once, and
// rejected when it leaves the zone far from its length.
Status check_zone(const Direction& d, const char* side, const Zone& z, Console& console) {
  if (!z.has_free_nodes) return Status::ok();
  const std::string name = std::string(d.axis) + " direction, " + side + " zone";
  // What the zone's length must exceed or stay within, named in the rejection line.
  auto not_bracketed = [&](const std::string& rule) {
    return reject(console, FreeLine()
                               .text("Invalid run parameters: " + name + " not bracketed, " + rule +
                                     " (n, " + d.width + ", L):")
                               .integer(z.n)
                               .real(d.a)
                               .real(z.L));
  };
  float f0, s0, f2, s2;
  calc(f0, d.a, z.L, z.n, 0.0f, s0);
  if (!(f0 < 0.0f)) return not_bracketed(std::string("L <= ") + d.width);
  calc(f2, d.a, z.L, z.n, 2.0f, s2);
  if (!(f2 >= -1e-5f * z.L)) return not_bracketed(std::string("L > ") + d.width + " * (2^n - 1)");
  const RatioSolution sol = solve_ratio(d.a, z.n, z.L);
  // Far from the tolerance the zone's nodes would collapse onto one another.
  if (!sol.converged && !(sol.relative_residual <= kStallLimit)) {
    float f, s;
    calc(f, d.a, z.L, z.n, sol.q, s);
    return reject(console, FreeLine()
                               .text("Invalid run parameters: " + name +
                                     ": ratio solver stalled with a relative residual above 1e-3; n, "
                                     "L, ratio, relative residual:")
                               .integer(z.n)
                               .real(z.L)
                               .real(sol.q)
                               .real(f / z.L));
  }
  if (!sol.converged) {
    console.line(FreeLine()
                     .text("WARNING : " + name +
                           ": ratio solver stalled in single precision; n, L, ratio used, relative residual:")
                     .integer(z.n)
                     .real(z.L)
                     .real(sol.q)
                     .real(sol.relative_residual)
                     .str());
  }
  return Status::ok();
}

Status check_terrain_count(const char* grid, const char* what, const char* key, std::int32_t value,
                           std::int32_t least, Console& console) {
  if (value >= least) return Status::ok();
  return reject(console, FreeLine()
                             .text(std::string("Invalid run parameters: ") + grid + " too small, " + what +
                                   " must be at least 2 (" + key + "):")
                             .integer(value));
}

}  // namespace

Status check_grid_parameters(const RunParameters& params, Console& console) {
  const Direction x{"x", "nig", "NI", "cofx", "xmin", "xmax", params.nig, params.cofx, params.xmin, params.xmax};
  const Direction y{"y", "njg", "NJ", "cofy", "ymin", "ymax", params.njg, params.cofy, params.ymin, params.ymax};

  for (const Direction* d : {&x, &y}) {
    Status s = check_direction(*d, console);
    if (!s.is_ok()) return s;
  }

  // Same order as the construction solves them.
  for (const Direction* d : {&x, &y}) {
    const std::int32_t N = d->plus_one - 1;
    const std::int32_t i0 = central_index(N, d->lo, d->hi).i0;
    Status s = check_zone(*d, "upper", upper_zone(N, i0, d->a, d->hi), console);
    if (!s.is_ok()) return s;
    s = check_zone(*d, "lower", lower_zone(i0, d->a, d->lo), console);
    if (!s.is_ok()) return s;
  }

  // The mesoscale grid has nim - 1 by njm - 1 nodes; nim >= 3 avoids forming nim - 1.
  Status s = check_terrain_count("fine topography grid", "nir", "nir", params.nir, 2, console);
  if (s.is_ok()) s = check_terrain_count("fine topography grid", "njr", "njr", params.njr, 2, console);
  if (s.is_ok() && params.ibcs == 1) {
    s = check_terrain_count("mesoscale grid", "nim - 1", "nim", params.nim, 3, console);
    if (s.is_ok()) s = check_terrain_count("mesoscale grid", "njm - 1", "njm", params.njm, 3, console);
  }
  return s;
}

}  // namespace surfgen
