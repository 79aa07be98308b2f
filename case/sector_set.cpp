/*
 * Plans each direction as a case of its own, then merges the turned grids into one box and takes
 * the finest mesoscale spacing, so that all sectors read the same terrain. The raster is tested
 * again for the merged box, whose corners can lie off it even when each turned grid fits.
 */
#include "case/sector_set.h"

#include <algorithm>
#include <cmath>

#include "support/number_format.h"

namespace surfgen::casegen {

std::vector<float> sector_directions(int count, float first) {
  std::vector<float> directions;
  for (int k = 0; k < count; ++k) {
    double d = std::fmod(double(first) + 360.0 * k / count, 360.0);
    // fmod keeps the sign of its first argument: a first direction of -90 comes out as -90 and
    // becomes 270 here.
    if (d < 0.0) d += 360.0;
    float f = float(d);
    if (f >= 360.0f) f = 0.0f;  // a direction just below 360 rounded up to it
    directions.push_back(f);
  }
  return directions;
}

std::string sector_name(float direction) {
  if (direction == std::floor(direction)) {
    return "rot" + padded_digits(static_cast<std::uint64_t>(direction), 3, 10);
  }
  auto tenths = static_cast<std::uint64_t>(std::llround(double(direction) * 10.0));
  // 359.99 gives 3600 tenths, which must wrap to "rot000.0" rather than print as 360.0.
  if (tenths >= 3600) tenths -= 3600;
  return "rot" + padded_digits(tenths / 10, 3, 10) + "." + padded_digits(tenths % 10, 1, 10);
}

Status plan_sectors(const CaseOptions& o, const RasterFrame& f, std::vector<SectorPlan>& sectors,
                    CasePlan& shared) {
  sectors.clear();
  for (const float direction : sector_directions(*o.sectors, o.rot)) {
    CaseOptions one = o;
    one.rot = direction;
    SectorPlan sector{sector_name(direction), {}};
    if (Status s = plan_case(one, f, sector.plan); !s.is_ok()) {
      return Status::fail(s.exit_status(), "sector " + sector.name + " (rot " +
                                               plain_decimal(direction) + "): " + s.report());
    }
    sectors.push_back(std::move(sector));
  }
  // Needs at least one sector, as front() of an empty vector is undefined.
  shared = sectors.front().plan;
  import::Footprint& fp = shared.footprint;
  for (const SectorPlan& s : sectors) {
    const import::Footprint& g = s.plan.footprint;
    fp.xmin = std::min(fp.xmin, g.xmin);
    fp.xmax = std::max(fp.xmax, g.xmax);
    fp.ymin = std::min(fp.ymin, g.ymin);
    fp.ymax = std::max(fp.ymax, g.ymax);
    shared.meso_res = std::min(shared.meso_res, s.plan.meso_res);
  }
  std::string why;
  const Outline all = box_outline(fp.box());
  // The mesoscale nodes count only when ibcs is 1, and are tested at the shared spacing.
  const bool holds = nodes_hold(f, fine_nodes(f), fp, all, why) &&
                     (o.ibcs != 1 || nodes_hold(f, meso_nodes(f, shared.meso_res), fp, all, why));
  if (!holds) {
    return Status::fail(kExitIo, o.dem +
                                     ": does not hold the sectors' terrain: the turned grids of "
                                     "all sectors together (" +
                                     extent_text(fp.box()) + ") fall short: " + why);
  }
  // Done only after the check, so every plan now carries the footprint that was tested.
  for (SectorPlan& s : sectors) {
    s.plan.meso_res = shared.meso_res;
    s.plan.footprint = fp;
  }
  return Status::ok();
}

}  // namespace surfgen::casegen
