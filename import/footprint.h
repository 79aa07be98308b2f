#pragma once
// The case's footprint: the box, in the case frame, that the turned surface grid covers.

#include <filesystem>
#include <optional>

#include "import/import_options.h"
#include "support/status.h"

namespace surfgen::import {

// Reads xcentre, ycentre, xmin, xmax, ymin, ymax and rot from dir/preproc.cfg with surfgen's
// own lookup and gives the axis-aligned box around the four turned corners of the surface
// grid, in absolute case coordinates. Leaves box empty when preproc.cfg does not exist; a key
// that is not found or cannot be read fails with exit status 2.
Status read_footprint(const std::filesystem::path& dir, std::optional<Window>& box);

// The box of the surface grid [xmin, xmax] x [ymin, ymax] about (xc, yc), turned by rot
// degrees clockwise from north as surfgen turns its nodes.
Window turned_box(float xc, float yc, float xmin, float xmax, float ymin, float ymax, float rot);

}  // namespace surfgen::import
