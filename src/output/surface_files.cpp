/*
 * Writes one surface as two VTK files that are replaced together. SurfaceFiles::write takes the
 * folder lock, sends both files through one FileCommit, and asks for the renames only when both
 * are written and closed. The caller then ends the commit with finish or undo. The
 * write_surface_files overloads fill in the default write and rename calls one after the other,
 * and the last of them does the work.
 */
#include "output/surface_files.h"

#include <unistd.h>

#include <memory>
#include <string>

#include "support/timeline.h"

namespace surfgen {
namespace {

// The lock's note, on the error stream as the run's other notes.
void note_on_stderr(const std::string& text) {
  // Built whole and sent in one call; a failed or short write is ignored, so a lost note does not
  // stop the run.
  const std::string line = "surfgen: note: " + escape_report(text) + "\n";
  (void)!::write(STDERR_FILENO, line.data(), line.size());
}

}  // namespace

Status SurfaceFiles::write(const std::filesystem::path& turned,
                           const std::filesystem::path& unturned, const Surface& surface,
                           int threads, const WriteCall& write_call,
                           const RenameCall& rename_call) {
  // Taken from turned alone, so unturned has to lie in the same folder. A bare file name has an
  // empty parent, for which "." stands in.
  const std::filesystem::path folder = turned.parent_path();
  // One run at a time writes and renames the pair; a second one waits here.
  if (Status st = lock_.acquire(folder.empty() ? "." : folder, note_on_stderr); !st.is_ok())
    return st;
  // Made only once the lock is held. Declared after lock_, files_ is also destroyed before it, so
  // its clean-up still runs under the lock.
  files_ = std::make_unique<FileCommit>(folder.empty() ? "." : folder);
  const std::filesystem::path targets[] = {turned, unturned};
  const char* const marks[] = {"writing rough_rot.vtk", "writing rough_nrot.vtk"};
  for (int k = 0; k < 2; ++k) {
    timeline_mark(marks[k]);
    PendingFile* file = nullptr;
    if (Status st = files_->create(targets[k], file); !st.is_ok()) return st;
    // The flag is true for k == 0, the turned file, so the order of targets and marks must stay in
    // step with it.
    if (Status st = write_vtk_file(*file, surface, k == 0, threads, write_call); !st.is_ok()) {
      return st;
    }
    if (Status st = files_->close(*file); !st.is_ok()) return st;
  }
  timeline_mark("commit");
  return files_->commit(rename_call);
}

void SurfaceFiles::finish(int threads) {
  // Without a write that got the lock there is no FileCommit, and finish does nothing; undo then
  // reports success.
  if (files_) files_->finish(threads);
}

Status SurfaceFiles::undo() { return files_ ? files_->undo() : Status::ok(); }

Status write_surface_files(const std::filesystem::path& case_dir, const Surface& surface,
                           int threads) {
  return write_surface_files(case_dir, surface, WriteCall(posix_write), threads);
}

Status write_surface_files(const std::filesystem::path& case_dir, const Surface& surface,
                           const WriteCall& write_call, int threads) {
  return write_surface_files(case_dir, surface, write_call, RenameCall(posix_rename), threads);
}

Status write_surface_files(const std::filesystem::path& case_dir, const Surface& surface,
                           const WriteCall& write_call, const RenameCall& rename_call,
                           int threads) {
  // Normal forms, so that reports name the files as the user gave the case directory.
  const std::filesystem::path folder = (case_dir / "tecplot").lexically_normal();
  SurfaceFiles pair;
  if (Status st = pair.write(folder / "rough_rot.vtk", folder / "rough_nrot.vtk", surface, threads,
                             write_call, rename_call);
      !st.is_ok()) {
    return st;
  }
  pair.finish(threads);
  return Status::ok();
}

}  // namespace surfgen
