#pragma once
// The case's footprint: where the turned surface nodes lie, computed as surfgen computes them.

#include <filesystem>
#include <optional>

#include "config/run_parameters.h"
#include "import/import_options.h"
#include "support/status.h"

namespace surfgen::import {

// The extremes of the turned surface nodes in the centred frame (single precision, exactly as
// surfgen turns them), and the case centre that terrain positions are shifted by.
struct Footprint {
  float xcentre = 0.0f, ycentre = 0.0f;
  float xmin = 0.0f, xmax = 0.0f, ymin = 0.0f, ymax = 0.0f;
  // The same box in absolute case coordinates.
  Window box() const {
    return Window{double(xcentre) + xmin, double(ycentre) + ymin, double(xcentre) + xmax,
                  double(ycentre) + ymax};
  }
};

// The footprint of the surface grid of params: the stretched grid built and every node turned
// by rot with surfgen's own code. Needs nig, njg, cofx, cofy, the bounds, rot and the centre;
// parameters surfgen would reject give the turned corners of [xmin, xmax] x [ymin, ymax].
// Memory refused for the grid throws std::bad_alloc.
Footprint surface_footprint(const RunParameters& params);

// Reads the keys the footprint needs from dir/korvel.cfg and dir/preproc.cfg with surfgen's
// own lookup. Leaves footprint empty when preproc.cfg does not exist; xcentre, ycentre, the
// bounds or rot not found, or a number that cannot be read, fails with exit status 2; memory
// refused, with exit status 1. Without nig, njg, cofx or cofy the turned corners of the bounds
// are taken.
Status read_footprint(const std::filesystem::path& dir, std::optional<Footprint>& footprint);

}  // namespace surfgen::import
