#include "output/vtk_writer.h"

#include <sys/stat.h>
#include <unistd.h>

#include <bit>
#include <cerrno>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "output/temporary_files.h"
#include "output/vtk_field.h"
#include "support/number_format.h"

namespace surfgen {
namespace {

constexpr std::size_t kBlockSize = std::size_t{1} << 20;
constexpr std::size_t kField = kVtkRealWidth;
constexpr std::size_t kPointLine = 3 * kField + 3;
constexpr std::size_t kScalarLine = kField + 1;

Status io_failure(const std::filesystem::path& target, const char* what, int err) {
  return Status::fail(kExitIo, target.string() + ": " + what + ": " + std::strerror(err));
}

// Every height formatted once, node order, kField bytes each; empty when the memory is refused,
// and then the heights are formatted where they are written.
class HeightFields {
 public:
  explicit HeightFields(const Array2D<float>& zg) {
    std::size_t n = zg.size();
    if (n == 0) return;
    text_.reset(new (std::nothrow) char[n * kField]);
    if (!text_) return;
    const float* z = zg.data();
    for (std::size_t k = 0; k < n; ++k) format_real_field(text_.get() + k * kField, z[k]);
  }

  // Writes the field of node k (0-based, node order) at out and returns out + kField.
  char* put(char* out, std::size_t k, const float* z) const {
    if (!text_) return format_real_field(out, z[k]);
    std::memcpy(out, text_.get() + k * kField, kField);
    return out + kField;
  }

 private:
  std::unique_ptr<char[]> text_;
};

// The last value formatted in one slot and its text: a coordinate that repeats the slot's value
// bit for bit is copied instead of formatted again.
struct FieldSlot {
  std::uint32_t bits = 0;
  bool filled = false;
  char text[kField];

  char* put(char* out, float v) {
    std::uint32_t b = std::bit_cast<std::uint32_t>(v);
    if (!filled || b != bits) {
      format_real_field(text, v);
      bits = b;
      filled = true;
    }
    std::memcpy(out, text, kField);
    return out + kField;
  }
};

// The file's bytes on their way to fd, gathered into large blocks.
class BlockWriter {
 public:
  BlockWriter(int fd, const WriteCall& write_call)
      : fd_(fd), write_call_(write_call), block_(new (std::nothrow) char[kBlockSize]) {}

  bool ready() const { return block_ != nullptr; }
  // errno of the first failed write, or -1 when a write took nothing; 0 while all went well.
  int error() const { return error_; }

  // Space for n <= kBlockSize bytes at the end of the block, or nullptr after a failed write.
  char* room(std::size_t n) {
    if (kBlockSize - used_ < n && !flush()) return nullptr;
    return block_.get() + used_;
  }
  void commit(char* end) { used_ = static_cast<std::size_t>(end - block_.get()); }

  bool append(const std::string& s) {
    for (std::size_t done = 0; done < s.size();) {
      char* p = room(1);
      if (!p) return false;
      std::size_t n = std::min(s.size() - done, kBlockSize - used_);
      std::memcpy(p, s.data() + done, n);
      commit(p + n);
      done += n;
    }
    return true;
  }

  bool flush() {
    const char* p = block_.get();
    std::size_t left = used_;
    while (left > 0) {
      long r = write_call_(fd_, p, left);
      if (r < 0) {
        if (errno == EINTR) continue;
        error_ = errno;
        return false;
      }
      if (r == 0) {
        error_ = -1;
        return false;
      }
      p += r;
      left -= static_cast<std::size_t>(r);
    }
    used_ = 0;
    return true;
  }

 private:
  int fd_;
  const WriteCall& write_call_;
  std::unique_ptr<char[]> block_;
  std::size_t used_ = 0;
  int error_ = 0;
};

// Lines 1 to 6 of a file.
std::string head_lines(std::int32_t ni, std::int32_t nj, std::int64_t n) {
  return "# vtk DataFile Version 1.0\nOLN teste paraview\nASCII\nDATASET STRUCTURED_GRID\n"
         "DIMENSIONS " + count_field(ni, 3) + " " + count_field(nj, 3) + " " + count_field(1, 3) +
         "\nPOINTS " + count_field(n, 8) + " FLOAT\n";
}

// The lines between the point list and the scalar list.
std::string middle_lines(std::int64_t n) {
  return "\nPOINT_DATA " + count_field(n, 6) + "\n\nSCALARS Z FLOAT 1\nLOOKUP_TABLE default\n";
}

// The whole file image through out; false after the first failed write.
bool emit_file(BlockWriter& out, const Surface& s, bool rotate, const HeightFields& heights) {
  const std::int32_t ni = s.xg.ni();
  const std::int32_t nj = s.xg.nj();
  const std::int64_t n = std::int64_t{ni} * nj;
  const float* x = s.xg.data();
  const float* y = s.yg.data();
  const float* z = s.zg.data();

  if (!out.append(head_lines(ni, nj, n))) return false;

  // X of a node usually repeats the node one row below, Y the node just before it; a slot per
  // column for X and one for Y catch both without relying on it.
  std::vector<FieldSlot> x_slots(static_cast<std::size_t>(ni));
  FieldSlot y_slot;
  std::size_t k = 0;
  for (std::int32_t j = 0; j < nj; ++j) {
    for (std::int32_t i = 0; i < ni; ++i, ++k) {
      float px = x[k];
      float py = y[k];
      if (rotate) {
        float xr;
        float yr;
        rotate_node(s.rotation, x[k], y[k], xr, yr);
        px = xr + s.xcentre;
        py = yr + s.ycentre;
      }
      char* p = out.room(kPointLine);
      if (!p) return false;
      p = x_slots[static_cast<std::size_t>(i)].put(p, px);
      *p++ = ' ';
      p = y_slot.put(p, py);
      *p++ = ' ';
      p = heights.put(p, k, z);
      *p++ = '\n';
      out.commit(p);
    }
  }

  if (!out.append(middle_lines(n))) return false;

  for (std::size_t m = 0; m < static_cast<std::size_t>(n); ++m) {
    char* p = out.room(kScalarLine);
    if (!p) return false;
    p = heights.put(p, m, z);
    *p++ = '\n';
    out.commit(p);
  }
  return out.flush();
}

bool same_extents(const Surface& s) {
  return s.yg.ni() == s.xg.ni() && s.yg.nj() == s.xg.nj() && s.zg.ni() == s.xg.ni() &&
         s.zg.nj() == s.xg.nj();
}

// Writes the file image into temp; on failure temp is gone and the report names target.
Status write_temporary(const std::filesystem::path& target, const TemporaryFile& temp,
                       const Surface& s, bool rotate, const HeightFields& heights,
                       const WriteCall& write_call) {
  int fd = temp.fd;
  BlockWriter out(fd, write_call);
  bool refused = !out.ready();
  bool written = false;
  if (!refused) {
    try {
      written = emit_file(out, s, rotate, heights);
    } catch (const std::bad_alloc&) {
      refused = true;
    }
  }
  if (!written) {
    int err = out.error();
    ::close(fd);
    ::unlink(temp.path.c_str());
    if (refused) return allocation_refused();
    if (err == -1) {
      return Status::fail(kExitIo, target.string() + ": write failed: no bytes accepted");
    }
    return io_failure(target, "write failed", err);
  }
  if (::close(fd) != 0) {
    int err = errno;
    ::unlink(temp.path.c_str());
    return io_failure(target, "close failed", err);
  }
  return Status::ok();
}

// Renames the two temporaries over their targets, turned first. When the second rename fails
// the first is undone, from a hard link to the earlier turned file kept meanwhile, so that a
// failure leaves both earlier files as they were.
Status replace_pair(const std::filesystem::path& turned, const std::filesystem::path& turned_temp,
                    const std::filesystem::path& unturned,
                    const std::filesystem::path& unturned_temp, InterruptCleanup& cleanup,
                    const RenameCall& rename_call) {
  auto drop_temporaries = [&] {
    ::unlink(turned_temp.c_str());
    ::unlink(unturned_temp.c_str());
  };
  std::filesystem::path kept;
  struct stat old {};
  if (::lstat(turned.c_str(), &old) == 0 && !S_ISDIR(old.st_mode)) {
    if (!link_temporary(turned, kept)) {
      int err = errno;
      drop_temporaries();
      return io_failure(turned, "cannot keep the earlier file", err);
    }
    cleanup.track(kept);
  }
  if (rename_call(turned_temp.c_str(), turned.c_str()) != 0) {
    int err = errno;
    drop_temporaries();
    if (!kept.empty()) ::unlink(kept.c_str());
    return io_failure(turned, "cannot replace", err);
  }
  cleanup.restore_on_signal(kept, turned);
  if (rename_call(unturned_temp.c_str(), unturned.c_str()) != 0) {
    int err = errno;
    if (kept.empty()) {
      ::unlink(turned.c_str());
    } else {
      ::rename(kept.c_str(), turned.c_str());
    }
    cleanup.clear_restore();
    ::unlink(unturned_temp.c_str());
    return io_failure(unturned, "cannot replace", err);
  }
  cleanup.clear_restore();
  if (!kept.empty()) ::unlink(kept.c_str());
  return Status::ok();
}

Status extents_mismatch(const std::filesystem::path& target) {
  return Status::fail(kExitIo, target.string() + ": surface arrays differ in extent");
}

}  // namespace

long posix_write(int fd, const char* data, std::size_t n) {
  return static_cast<long>(::write(fd, data, n));
}

Status write_vtk_surface(const std::filesystem::path& path, const Surface& surface, bool rotate) {
  return write_vtk_surface(path, surface, rotate, WriteCall(posix_write));
}

Status write_vtk_surface(const std::filesystem::path& path, const Surface& surface, bool rotate,
                         const WriteCall& write_call) {
  if (!same_extents(surface)) return extents_mismatch(path);
  const HeightFields heights(surface.zg);
  InterruptCleanup cleanup;
  TemporaryFile temp;
  if (Status st = create_temporary(path, temp); !st.is_ok()) return st;
  cleanup.track(temp.path);
  if (Status st = write_temporary(path, temp, surface, rotate, heights, write_call); !st.is_ok()) {
    return st;
  }
  if (::rename(temp.path.c_str(), path.c_str()) != 0) {
    int err = errno;
    ::unlink(temp.path.c_str());
    return io_failure(path, "cannot replace", err);
  }
  return Status::ok();
}

int posix_rename(const char* from, const char* to) { return ::rename(from, to); }

Status write_surface_files(const std::filesystem::path& case_dir, const Surface& surface) {
  return write_surface_files(case_dir, surface, WriteCall(posix_write));
}

Status write_surface_files(const std::filesystem::path& case_dir, const Surface& surface,
                           const WriteCall& write_call) {
  return write_surface_files(case_dir, surface, write_call, RenameCall(posix_rename));
}

Status write_surface_files(const std::filesystem::path& case_dir, const Surface& surface,
                           const WriteCall& write_call, const RenameCall& rename_call) {
  // Normal forms, so that reports name the files as the user gave the case directory.
  const std::filesystem::path folder = (case_dir / "tecplot").lexically_normal();
  const std::filesystem::path turned = folder / "rough_rot.vtk";
  const std::filesystem::path unturned = folder / "rough_nrot.vtk";
  if (!same_extents(surface)) return extents_mismatch(turned);

  // One run at a time writes and renames the pair; a second one waits here.
  DirectoryLock lock;
  if (Status st = lock.acquire(folder); !st.is_ok()) return st;
  remove_stale_temporaries(folder, {"rough_rot.vtk", "rough_nrot.vtk"});
  InterruptCleanup cleanup;

  // Both files carry the same heights: format them once for both.
  const HeightFields heights(surface.zg);
  TemporaryFile turned_temp;
  if (Status st = create_temporary(turned, turned_temp); !st.is_ok()) return st;
  cleanup.track(turned_temp.path);
  if (Status st = write_temporary(turned, turned_temp, surface, true, heights, write_call);
      !st.is_ok()) {
    return st;
  }
  TemporaryFile unturned_temp;
  Status st = create_temporary(unturned, unturned_temp);
  if (st.is_ok()) {
    cleanup.track(unturned_temp.path);
    st = write_temporary(unturned, unturned_temp, surface, false, heights, write_call);
  }
  if (!st.is_ok()) {
    ::unlink(turned_temp.path.c_str());
    return st;
  }
  return replace_pair(turned, turned_temp.path, unturned, unturned_temp.path, cleanup, rename_call);
}

}  // namespace surfgen
