#pragma once
// A sector set: one case per wind direction around one place, each turned to its direction.

#include <string>
#include <vector>

#include "case/case_options.h"
#include "case/case_plan.h"
#include "case/raster_frame.h"
#include "support/status.h"

namespace surfgen::casegen {

// The most sectors of a set: directions a degree apart or more keep distinct names.
inline constexpr int kMostSectors = 360;

// The directions first + k * 360 / count for k = 0 .. count - 1, taken modulo 360 (in [0, 360)),
// each as the float that rot takes.
std::vector<float> sector_directions(int count, float first);

// The folder of the sector of direction (in [0, 360)): rotDDD in whole degrees ("rot000",
// "rot030"), rotDDD.D to the nearest tenth, halves up, where the direction has a fraction
// ("rot022.5", 11.25 as "rot011.3").
std::string sector_name(float direction);

struct SectorPlan {
  std::string name;  // its folder in DIR
  CasePlan plan;     // rot its direction; the mesoscale spacing and the terrain shared
};

// The sectors of options (options.sectors of them, the first at options.rot), each planned as
// one case and checked, then the terrain they share: over the union of their turned grids, at
// the finest mesoscale spacing any of them takes. shared gets that footprint and spacing. A
// sector that would be refused fails as its case would, its name first; so does a union the
// raster does not hold.
Status plan_sectors(const CaseOptions& options, const RasterFrame& frame,
                    std::vector<SectorPlan>& sectors, CasePlan& shared);

}  // namespace surfgen::casegen
