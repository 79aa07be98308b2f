#include "case/case_plan.h"

#include <algorithm>
#include <cmath>
#include <string>
#include <tuple>

#include "case/case_grid.h"
#include "grid/rotation.h"
#include "support/number_format.h"

namespace surfgen::casegen {
namespace {

enum class Verdict { fits, unsound, fine_short, meso_short };

// The turned grid's corner nodes, absolute in the frame, as surfgen turns them.
Outline outline_of(const RunParameters& p) {
  const Rotation r = make_rotation(grid_angle(p.rot));
  const float corners[4][2] = {
      {p.xmin, p.ymin}, {p.xmax, p.ymin}, {p.xmax, p.ymax}, {p.xmin, p.ymax}};
  Outline o;
  for (std::size_t k = 0; k < 4; ++k) {
    float xr = 0.0f, yr = 0.0f;
    rotate_node(r, corners[k][0], corners[k][1], xr, yr);
    o[k] = {double(p.xcentre) + xr, double(p.ycentre) + yr};
  }
  return o;
}

struct Attempt {
  Verdict verdict = Verdict::fits;
  Status refusal = Status::ok();  // an unsound option
  std::string shortfall;          // where the terrain the grid needs falls short
  CasePlan plan;
  Outline outline{};
};

Status unsound(const std::string& why) { return Status::fail(kExitIo, why); }

std::string nodes_text(const CaseOptions& o) {
  return "--nodes " + std::to_string(*o.nig) + "x" + std::to_string(*o.njg);
}

// The grid keys of options: the central cell, the blending layer, the nodes, each checked.
Status choose_grid(const CaseOptions& o, const RasterFrame& f, RunParameters& p) {
  const Bounds b =
      o.extent ? *o.extent : Bounds{-*o.half_width, *o.half_width, -*o.half_width, *o.half_width};
  const float reach = std::max({-b.xmin, b.xmax, -b.ymin, b.ymax});
  const float shorter = std::min({-b.xmin, b.xmax, -b.ymin, b.ymax});
  const float raster_cell = float(std::max(f.cell_x, f.cell_y));
  const float least = least_cell(f.xcentre, f.ycentre, reach);
  const std::string where =
      "single precision cannot resolve it where the grid lies (coordinates up to " +
      plain_decimal(float(
          std::min(std::max(std::fabs(f.xcentre), std::fabs(f.ycentre)) + double(reach) * 1.4142136,
                   3.4e38))) +
      "): ";
  if (o.cell && *o.cell < least) {
    // A frame whose origin is the centre holds positions far more finely.
    const float local = least_cell(0.0, 0.0, reach);
    return unsound("--cell " + plain_decimal(*o.cell) + ": " + where +
                   "the least central cell there is " + plain_decimal(least) + "; give --cell " +
                   plain_decimal(least) + " or more" +
                   (local < least && !(*o.cell < local)
                        ? ", or --t-srs local (the centre as the frame's origin: cells down to " +
                              plain_decimal(local) + ")"
                        : std::string()));
  }
  // The raster's own cell (a finer one would only interpolate), but at most an eighth of the
  // shorter half-width, so that the grid has room to stretch.
  const float cell =
      o.cell ? *o.cell : std::max({std::min(raster_cell, shorter / 8.0f), reach / 200.0f, least});
  // Only a blended case (ibcs = 1) reads it.
  if (o.ibcs == 1 && o.alfalayer && !(*o.alfalayer < shorter)) {
    return unsound("--alfalayer " + plain_decimal(*o.alfalayer) +
                   ": the blending layer would reach the centre, which must take the fine "
                   "terrain alone; give a width from 0 to below the shorter half-width " +
                   plain_decimal(shorter));
  }
  p.cofx = p.cofy = cell;
  p.xmin = b.xmin;
  p.xmax = b.xmax;
  p.ymin = b.ymin;
  p.ymax = b.ymax;
  p.rot = o.rot;
  p.ibcs = o.ibcs;
  p.alfalayer = o.alfalayer ? *o.alfalayer : shorter / 5.0f;
  p.xcentre = p.xcentrem = float(f.xcentre);
  p.ycentre = p.ycentrem = float(f.ycentre);
  if (o.nig) {
    const struct {
      const char* key;
      std::int32_t nodes;
      float lo, hi;
    } dirs[] = {{"nig", *o.nig, b.xmin, b.xmax}, {"njg", *o.njg, b.ymin, b.ymax}};
    for (const auto& d : dirs) {
      if (sound_direction(d.nodes, cell, d.lo, d.hi)) continue;
      std::int32_t fewest = 0, most = 0;
      const std::string what =
          nodes_text(o) + ": " + d.key + " = " + std::to_string(d.nodes) +
          " makes cells that do not reach " + plain_decimal(d.lo) + " .. " + plain_decimal(d.hi) +
          " growing outward by at most " + plain_decimal(kSoundGrowth) +
          " with none narrower than the central cell / " + plain_decimal(kSoundGrowth) +
          " (central cell " + plain_decimal(cell) + ")";
      if (!sound_nodes(cell, d.lo, d.hi, fewest, most).is_ok())
        return unsound(what + "; no count does: give another --cell");
      return unsound(what + "; " + d.key + " from " + std::to_string(fewest) + " to " +
                     std::to_string(most) + " does");
    }
    p.nig = *o.nig;
    p.njg = *o.njg;
  } else {
    // Growing by 1.1 where that can be had, else by at most the sound ratio.
    for (const auto& [lo, hi, nodes] :
         {std::tuple{b.xmin, b.xmax, &p.nig}, std::tuple{b.ymin, b.ymax, &p.njg}}) {
      if (choose_nodes(cell, lo, hi, *nodes).is_ok()) continue;
      if (Status s = choose_nodes(cell, lo, hi, *nodes, kSoundGrowth); !s.is_ok()) return s;
    }
  }
  RunParameters counted = p;  // the terrain counts come from the imports
  counted.nir = counted.njr = 2;
  counted.nim = counted.njm = 3;
  if (Status s = check_as_surfgen(counted); !s.is_ok()) {
    return Status::fail(kExitIo, (o.nig ? nodes_text(o) + ": " : std::string()) + s.report());
  }
  return Status::ok();
}

// The mesoscale spacing the defaults prefer: ten central cells, but at least five across the
// shorter half-width (the blending layer's width), and no finer than the raster's cells.
double preferred_meso(const CasePlan& plan, const RasterFrame& f) {
  const RunParameters& p = plan.params;
  const float shorter = std::min({-p.xmin, p.xmax, -p.ymin, p.ymax});
  return std::max(std::max(f.cell_x, f.cell_y), std::min(10.0 * p.cofx, double(shorter) / 5.0));
}

// Steps of the searches below: each halves what is left, so they end in bounded time.
constexpr int kSearchSteps = 40;

// The largest spacing in [least, most] whose mesoscale nodes the raster holds, or 0.
double largest_meso(const RasterFrame& f, const import::Footprint& fp, const Outline& outline,
                    double least, double most) {
  std::string why;
  if (nodes_hold(f, meso_nodes(f, most), fp, outline, why)) return most;
  if (!nodes_hold(f, meso_nodes(f, least), fp, outline, why)) return 0.0;
  double lo = least, hi = most;  // lo holds, hi does not
  for (int k = 0; k < kSearchSteps && hi - lo > 1e-3 * lo; ++k) {
    const double mid = 0.5 * (lo + hi);
    (nodes_hold(f, meso_nodes(f, mid), fp, outline, why) ? lo : hi) = mid;
  }
  return lo;
}

// One try of options: the grid, then the terrain around it. With the default mesoscale spacing
// a finer one is taken where the raster holds no coarser, down to the raster's own cells.
Attempt attempt(const CaseOptions& o, const RasterFrame& f) {
  Attempt a;
  if (Status s = choose_grid(o, f, a.plan.params); !s.is_ok()) {
    a.verdict = Verdict::unsound;
    a.refusal = s;
    return a;
  }
  a.plan.footprint = import::surface_footprint(a.plan.params);
  a.outline = outline_of(a.plan.params);
  if (!nodes_hold(f, fine_nodes(f), a.plan.footprint, a.outline, a.shortfall)) {
    a.verdict = Verdict::fine_short;
    return a;
  }
  if (o.ibcs != 1) return a;
  const double preferred = o.meso_res ? *o.meso_res : preferred_meso(a.plan, f);
  a.plan.meso_res = preferred;
  if (nodes_hold(f, meso_nodes(f, preferred), a.plan.footprint, a.outline, a.shortfall)) return a;
  if (!o.meso_res) {
    const double raster_cell = std::max(f.cell_x, f.cell_y);
    const double r =
        largest_meso(f, a.plan.footprint, a.outline, std::min(raster_cell, preferred), preferred);
    if (r > 0.0) {
      // A whole number of metres where one near it holds (the cells' alignment moves with it).
      std::string why;
      a.plan.meso_res = r;
      for (double whole = std::floor(r); whole >= std::max(1.0, r - 16.0); whole -= 1.0) {
        if (nodes_hold(f, meso_nodes(f, whole), a.plan.footprint, a.outline, why)) {
          a.plan.meso_res = whole;
          break;
        }
      }
      a.shortfall.clear();
      return a;
    }
  }
  a.verdict = Verdict::meso_short;
  return a;
}

// The largest whole --half-width below the one refused that fits with the other options, or 0.
// A bisection: the room a grid needs grows with its half-width.
float largest_half_width(const CaseOptions& o, const RasterFrame& f, float refused) {
  CaseOptions t = o;
  t.extent.reset();
  const auto fits = [&](double n) {
    t.half_width = float(n);
    return attempt(t, f).verdict == Verdict::fits;
  };
  // No grid reaches farther than the raster's own span.
  const double span = std::hypot(f.warp_box[2] - f.warp_box[0], f.warp_box[3] - f.warp_box[1]);
  double lo = 0.0, hi = std::floor(std::min(double(refused), span));
  if (hi >= 1.0 && fits(hi)) return float(hi);
  for (int k = 0; k < kSearchSteps && hi - lo > 1.0; ++k) {
    const double mid = std::floor(0.5 * (lo + hi));
    (fits(mid) ? lo : hi) = mid;
  }
  return lo >= 1.0 && fits(lo) ? float(lo) : 0.0f;
}

}  // namespace

Status plan_case(const CaseOptions& o, const RasterFrame& f, CasePlan& plan) {
  const Attempt a = attempt(o, f);
  if (a.verdict == Verdict::fits) {
    plan = a.plan;
    return Status::ok();
  }
  if (a.verdict == Verdict::unsound) return a.refusal;
  const RunParameters& p = a.plan.params;
  const bool meso = a.verdict == Verdict::meso_short;
  if (!centre_on_raster(f)) {
    return Status::fail(kExitIo, o.dem + ": does not hold the case: its centre (x " +
                                     plain_decimal(p.xcentre) + ", y " + plain_decimal(p.ycentre) +
                                     ") lies off the raster, whose usable nodes span " +
                                     usable_text(f, fine_nodes(f)) +
                                     "; give a centre within them (--centre, --centre-xy)");
  }
  const TerrainNodes nodes = meso ? meso_nodes(f, a.plan.meso_res) : fine_nodes(f);
  std::string why =
      o.dem + ": does not hold the case: the " +
      (meso ? "mesoscale terrain (spacing " + plain_decimal(float(a.plan.meso_res)) + ", averaged)"
            : std::string("fine terrain")) +
      " that surfgen samples around the turned grid (" + extent_text(a.plan.footprint.box()) +
      ") falls short of the raster's usable nodes: " + a.shortfall + "; its usable nodes span " +
      usable_text(f, nodes);
  const float reach = std::max({-p.xmin, p.xmax, -p.ymin, p.ymax});
  const float n = largest_half_width(o, f, reach);
  std::string fixes = n >= 1.0f ? "at this centre and rot, --half-width " +
                                      std::to_string(static_cast<long long>(n)) + " fits"
                                : "no --half-width fits at this centre and rot";
  if (meso) {
    const double raster_cell = std::max(f.cell_x, f.cell_y);
    const double r = largest_meso(f, a.plan.footprint, a.outline,
                                  std::min(raster_cell, a.plan.meso_res), a.plan.meso_res);
    // Said as it will be read back, and only when it holds as read.
    std::string why_not;
    for (const double m : {std::floor(r), double(float(r))}) {
      if (!(m > 0.0 && m < a.plan.meso_res) ||
          !nodes_hold(f, meso_nodes(f, m), a.plan.footprint, a.outline, why_not))
        continue;
      fixes += "; or a finer mesoscale terrain, --meso-res " + plain_decimal(float(m)) +
               ", needs less room";
      break;
    }
    fixes += "; or --ibcs 0, fine terrain only, needs no mesoscale terrain";
  } else {
    fixes += "; or move the centre (--centre, --centre-xy) away from the raster's edge";
  }
  return Status::fail(kExitIo, why + "; " + fixes);
}

}  // namespace surfgen::casegen
