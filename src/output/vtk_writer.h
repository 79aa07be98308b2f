#pragma once
// The surface as the text of a legacy ASCII VTK structured grid.

#include <cstddef>
#include <cstdint>
#include <memory>

#include "grid/rotation.h"
#include "output/file_commit.h"
#include "support/array2d.h"
#include "support/status.h"
#include "support/write_all.h"

namespace surfgen {

// What both files are written from.
struct Surface {
  const Array2D<float>& xg;
  const Array2D<float>& yg;
  const Array2D<float>& zg;
  Rotation rotation;
  float xcentre = 0.0f;
  float ycentre = 0.0f;
};

// POSIX write(2) itself: the WriteCall (support/write_all.h) of a real run; tests pass others.
long posix_write(int fd, const char* data, std::size_t n);

// Writes the VTK text of surface into file, the pending file of one output (file_commit.h):
// the turned placement with rotate, the unturned one without. file.fd stays open for the
// caller to close. Rows are formatted on up to threads threads while the calling one writes;
// the bytes, the order of the writes and any failure reported (naming file.target) are the same
// for every count.
Status write_vtk_file(const PendingFile& file, const Surface& surface, bool rotate, int threads,
                      const WriteCall& write_call = posix_write);

}  // namespace surfgen
