#pragma once
// The check that every surface node has a position single precision can hold, turned and
// unturned, before any terrain is sampled or any file written.

#include "grid/rotation.h"
#include "support/array2d.h"
#include "support/console.h"
#include "support/status.h"

namespace surfgen {

// In the sampling's node order (i outer, j inner): xg(i, j), yg(i, j) and the turned position
// that rough_rot.vtk holds (rotate_node, then xr + xcentre and yr + ycentre, each rounded) must
// be finite. The first node that is not writes one " Invalid " line naming (i, j) and fails with
// exit status 1. Large grids are looked through on up to threads threads, with the same
// outcome for every count.
Status check_node_positions(const Array2D<float>& xg, const Array2D<float>& yg,
                            const Rotation& rotation, float xcentre, float ycentre,
                            Console& console, int threads = 1);

}  // namespace surfgen
