#pragma once
// What a new case will be, chosen and checked before anything is made: the grid (the defaults
// where the options leave it), sound options, and terrain nodes the raster holds all around
// the turned grid. A refusal names what to change.

#include "case/case_options.h"
#include "case/raster_frame.h"
#include "config/run_parameters.h"
#include "import/footprint.h"
#include "support/status.h"

namespace surfgen::casegen {

struct CasePlan {
  RunParameters params;  // every key but the terrain counts, which the imports give
  double meso_res = 0.0;
  import::Footprint footprint;
};

// The case of options on the raster of frame. Fails with exit status 2 when an option (or a
// default) would make an unsound grid, naming the values that work, or when the raster does
// not hold the terrain the grid needs, naming its usable nodes, the shortfall on each side,
// the largest --half-width that fits at this centre and rot, and the options that need less.
Status plan_case(const CaseOptions& options, const RasterFrame& frame, CasePlan& plan);

}  // namespace surfgen::casegen
