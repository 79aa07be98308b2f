#pragma once
// The output pair of a run: both VTK files committed together (file_commit.h) under an
// exclusive lock on their folder.

#include <filesystem>
#include <memory>

#include "output/file_commit.h"
#include "output/temporary_files.h"
#include "output/vtk_writer.h"
#include "support/status.h"

namespace surfgen {

// While one lives after write, the lock on the pair's folder is held: the caller finishes the
// commit (or undoes it) once its closing line is out.
class SurfaceFiles {
 public:
  SurfaceFiles() = default;
  SurfaceFiles(const SurfaceFiles&) = delete;
  SurfaceFiles& operator=(const SurfaceFiles&) = delete;

  // Writes turned (the turned placement) and unturned, both in one folder, holding an exclusive
  // lock on it (a second run waits, with a note on stderr after 2 s): each goes to a new pending
  // file beside its target (with the earlier file's permission bits, less setuid, setgid and
  // sticky), then both are committed, the turned one renamed first. On failure, or on SIGINT,
  // SIGTERM or SIGHUP before the commit, the pending files are removed and both earlier files
  // stay as they were; from the commit on a signal is dropped. Rows are formatted on up to
  // threads threads. The writes go through write_call, the renames through rename_call.
  Status write(const std::filesystem::path& turned, const std::filesystem::path& unturned,
               const Surface& surface, int threads = 1, const WriteCall& write_call = posix_write,
               const RenameCall& rename_call = posix_rename);
  // The new pair counts from now on; the earlier files are dropped.
  void finish(int threads = 1);
  // The earlier pair put back in place of the new one (see FileCommit::undo).
  Status undo();

 private:
  DirectoryLock lock_;
  std::unique_ptr<FileCommit> files_;
};

// tecplot/rough_rot.vtk and tecplot/rough_nrot.vtk under case_dir written, committed and
// finished, as SurfaceFiles does; names in reports in the normal form of case_dir plus name.
Status write_surface_files(const std::filesystem::path& case_dir, const Surface& surface,
                           int threads = 1);
Status write_surface_files(const std::filesystem::path& case_dir, const Surface& surface,
                           const WriteCall& write_call, int threads = 1);
Status write_surface_files(const std::filesystem::path& case_dir, const Surface& surface,
                           const WriteCall& write_call, const RenameCall& rename_call,
                           int threads = 1);

}  // namespace surfgen
