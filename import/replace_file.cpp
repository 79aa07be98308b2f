/*
 * Replaces a file by filling a temporary and renaming it over the target. PendingFile::prepare
 * creates and fills the temporary, commit does the rename, and finish or put_back then settles
 * whether the earlier file is dropped or restored. The flags pending_ and committed_ record the
 * stage reached, and the destructor reads them to clean up whatever was left open.
 * ImportInterrupts is told of the temporary and kept names as they come and go.
 */
#include "import/replace_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "import/interrupt_cleanup.h"
#include "output/temporary_files.h"
#include "support/write_all.h"

namespace surfgen::import {
namespace {

Status failure(const std::filesystem::path& target, const char* what, int err) {
  return Status::fail(
      kExitIo, target.lexically_normal().string() + ": " + what + ": " + write_failure_reason(err));
}

// Lets fill write the content into fd and, with sync, flushes it to the disk.
Status write_content(int fd, const std::filesystem::path& target,
                     const std::function<Status(const Sink&)>& fill, bool sync) {
  int write_error = 0;
  Sink sink = [fd, &write_error](std::string_view bytes) {
    write_error = write_all(fd, bytes);
    return write_error == 0;
  };
  if (Status s = fill(sink); !s.is_ok()) return s;
  if (write_error != 0) return failure(target, "cannot write", write_error);
  if (sync && ::fsync(fd) != 0) return failure(target, "cannot write", errno);
  return Status::ok();
}

// The directory entry of a rename reaches the disk (best effort: some file systems refuse).
void sync_directory(const std::filesystem::path& file) {
  std::filesystem::path dir = file.parent_path();
  // A bare name such as "roug.dat" has an empty parent path, which open would reject.
  if (dir.empty()) dir = ".";
  const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  ::fsync(fd);
  ::close(fd);
}

}  // namespace

PendingFile::~PendingFile() {
  if (pending_) {
    ::unlink(temp_.c_str());
    ImportInterrupts::untrack(temp_);
  }
  // A committed change that was neither finished nor put back stands: leaving scope ends it as
  // finish does.
  if (committed_) finish();
}

Status PendingFile::prepare(const std::filesystem::path& target,
                            const std::function<Status(const Sink&)>& fill, bool sync) {
  target_ = target;
  // The same exclusive, unguessable temporary as surfgen's own outputs, with target's mode.
  TemporaryFile temp_file;
  if (Status st = create_temporary(target.lexically_normal(), temp_file); !st.is_ok()) return st;
  const int fd = temp_file.fd;
  temp_ = temp_file.path;
  pending_ = true;
  ImportInterrupts::track(temp_);

  const Status written = write_content(fd, target, fill, sync);
  // close can report a write error that the earlier calls did not, and errno is saved before
  // unlink can change it.
  const int close_error = ::close(fd) != 0 ? errno : 0;
  if (written.is_ok() && close_error == 0) return Status::ok();
  ::unlink(temp_.c_str());
  ImportInterrupts::untrack(temp_);
  pending_ = false;
  return written.is_ok() ? failure(target, "cannot write", close_error) : written;
}

Status PendingFile::commit(bool keep) {
  std::error_code ec;
  // symlink_status does not follow links, so a dangling symlink at the target counts as an earlier
  // file.
  had_target_ = std::filesystem::exists(std::filesystem::symlink_status(target_, ec));
  if (keep && had_target_) {
    if (!link_kept(target_, kept_, &ImportInterrupts::track)) {
      kept_.clear();
      return failure(target_, "cannot keep the earlier file while replacing it", errno);
    }
  }
  // Set before the rename, so that a signal just after it already finds the way back registered.
  if (keep) ImportInterrupts::restore_on_signal(kept_, target_);
  if (::rename(temp_.c_str(), target_.c_str()) != 0) {
    const int e = errno;
    ImportInterrupts::clear_restore();
    if (!kept_.empty()) {
      ::unlink(kept_.c_str());
      ImportInterrupts::untrack(kept_);
      kept_.clear();
    }
    return failure(target_, "cannot replace", e);
  }
  ImportInterrupts::untrack(temp_);
  pending_ = false;
  committed_ = true;
  return Status::ok();
}

void PendingFile::finish() {
  if (!committed_) return;
  // Clearing the flag first makes a second call, such as the destructor's, do nothing.
  committed_ = false;
  ImportInterrupts::clear_restore();
  if (!kept_.empty()) {
    ImportInterrupts::untrack(kept_);
    ::unlink(kept_.c_str());
    kept_.clear();
  }
  sync_directory(target_);
}

// With a kept file, renames it over the target; with no earlier target, removes the new file.
// After commit(false) over an existing target neither applies, and the new content stays.
void PendingFile::put_back() {
  if (!committed_) return;
  if (!kept_.empty()) {
    ::rename(kept_.c_str(), target_.c_str());
    ImportInterrupts::untrack(kept_);
    kept_.clear();
  } else if (!had_target_) {
    ::unlink(target_.c_str());
  }
  ImportInterrupts::clear_restore();
  committed_ = false;
}

Status replace_file(const std::filesystem::path& target,
                    const std::function<Status(const Sink&)>& fill, bool sync) {
  // If commit fails, pending_ is still set and this object's destructor removes the temporary.
  PendingFile file;
  if (Status s = file.prepare(target, fill, sync); !s.is_ok()) return s;
  if (Status s = file.commit(); !s.is_ok()) return s;
  file.finish();
  return Status::ok();
}

}  // namespace surfgen::import
