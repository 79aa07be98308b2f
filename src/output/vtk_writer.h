#pragma once
// The surface as legacy ASCII VTK structured grids.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>

#include "grid/rotation.h"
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

// The call that renames a file, with the contract of rename(2). Tests substitute one.
using RenameCall = std::function<int(const char* from, const char* to)>;

// Writes tecplot/rough_rot.vtk and tecplot/rough_nrot.vtk under case_dir, holding an exclusive
// lock on tecplot/ (a second run waits, with a note on stderr after 2 s): both go to new
// temporaries beside the targets (with the earlier files' permission bits, less setuid, setgid
// and sticky) first, then are renamed over them, the turned one first, the earlier turned file
// kept meanwhile. On failure, or on SIGINT, SIGTERM or SIGHUP before the first rename, the
// temporaries are removed and both earlier outputs stay as they were; from the first rename on
// the signals are held (see InterruptHold). When the undo of a failed second rename fails too,
// the report says the pair is mixed and names the kept earlier file, which stays. Temporaries of
// runs that no longer exist are removed. Rows are formatted on up to threads threads while the
// calling one writes; the bytes, the order of the writes and any failure reported are the same
// for every count.
Status write_surface_files(const std::filesystem::path& case_dir, const Surface& surface,
                           int threads = 1);

// As above, with every write of both files going through write_call.
Status write_surface_files(const std::filesystem::path& case_dir, const Surface& surface,
                           const WriteCall& write_call, int threads = 1);

// As above, with the renames over the targets and the undo going through rename_call.
Status write_surface_files(const std::filesystem::path& case_dir, const Surface& surface,
                           const WriteCall& write_call, const RenameCall& rename_call,
                           int threads = 1);

}  // namespace surfgen
