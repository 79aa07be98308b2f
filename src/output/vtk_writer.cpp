#include "output/vtk_writer.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cerrno>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "output/temporary_files.h"
#include "output/vtk_field.h"
#include "support/number_format.h"
#include "support/parallel.h"
#include "support/timeline.h"
#include "support/write_all.h"

namespace surfgen {
namespace {

constexpr std::size_t kField = kVtkRealWidth;
constexpr std::size_t kPointLine = 3 * kField + 3;
constexpr std::size_t kScalarLine = kField + 1;

Status io_failure(const std::filesystem::path& target, const char* what, int err) {
  return Status::fail(kExitIo, target.string() + ": " + what + ": " + std::strerror(err));
}

// The last value formatted in one slot and its text: a coordinate that repeats the slot's value
// bit for bit is copied instead of formatted again.
struct FieldSlot {
  std::uint32_t bits = 0;
  bool filled = false;
  char text[kField];

  char* put(char* out, float v) {
    std::uint32_t b = std::bit_cast<std::uint32_t>(v);
    if (!filled || b != bits) {
      vtk_real_field_fast(text, v);
      bits = b;
      filled = true;
    }
    std::memcpy(out, text, kField);
    return out + kField;
  }
};

// Lines 1 to 6 of a file.
std::string head_lines(std::int32_t ni, std::int32_t nj, std::int64_t n) {
  return "# vtk DataFile Version 1.0\nOLN teste paraview\nASCII\nDATASET STRUCTURED_GRID\n"
         "DIMENSIONS " +
         count_field(ni, 3) + " " + count_field(nj, 3) + " " + count_field(1, 3) + "\nPOINTS " +
         count_field(n, 8) + " FLOAT\n";
}

// The lines between the point list and the scalar list.
std::string middle_lines(std::int64_t n) {
  return "\nPOINT_DATA " + count_field(n, 6) + "\n\nSCALARS Z FLOAT 1\nLOOKUP_TABLE default\n";
}

// emit_file's result when a block's memory was refused.
constexpr int kMemoryRefused = -2;

// Rows per block: each block's point lines and height lines are formatted at once on some
// thread and written in order by the calling one, while later blocks are formatted. About 16384
// nodes (1.4 MB of text) on one thread; with more, several blocks per thread and about 4096
// nodes each, so that the blocks in flight stay small.
std::int64_t block_rows(std::int32_t ni, std::int32_t nj, int threads) {
  if (threads <= 1) return std::max<std::int64_t>(1, 16384 / ni);
  const std::int64_t most = std::max<std::int64_t>(1, 4096 / ni);
  return std::clamp<std::int64_t>(nj / (4 * std::int64_t{threads}), 1, most);
}

// Blocks written by one call: about 16384 nodes, as a write call costs alike for any length
// and the file system's part of it is worth sharing out over many lines.
std::int64_t blocks_per_write(std::int64_t block_nodes) {
  return std::max<std::int64_t>(1, 16384 / block_nodes);
}

// The text of the blocks in flight, slot by slot in one stretch of memory, so that blocks that
// follow one another in the file and in the ring are written by one call; and the column slots
// of the workers. Kept from one file to the next (see RingLease): its memory is touched once in
// a run, not again for each file.
struct RowRing {
  std::unique_ptr<char[]> points;
  std::unique_ptr<char[]> heights;
  std::size_t slots = 0;
  std::size_t slot_nodes = 0;
  std::vector<std::size_t> nodes;  // by slot
  std::vector<char> ready;         // by slot: false when a worker's memory was refused
  std::mutex slots_lock;
  std::vector<std::vector<FieldSlot>> spare_slots;

  // Room for slots of slot_nodes nodes each; false when the memory is refused.
  bool reserve(std::size_t want_slots, std::size_t want_nodes) {
    if (slots >= want_slots && slot_nodes == want_nodes) return true;
    points.reset();
    heights.reset();
    slots = 0;
    points.reset(new (std::nothrow) char[want_slots * want_nodes * kPointLine]);
    heights.reset(new (std::nothrow) char[want_slots * want_nodes * kScalarLine]);
    if (!points || !heights) return false;
    slots = want_slots;
    slot_nodes = want_nodes;
    nodes.assign(slots, 0);
    ready.assign(slots, 0);
    return true;
  }
  char* points_of(std::size_t slot) { return points.get() + slot * slot_nodes * kPointLine; }
  char* heights_of(std::size_t slot) { return heights.get() + slot * slot_nodes * kScalarLine; }
};

// The ring of the file being written: the one the last file left, or a new one; given back for
// the next file when the file is done.
class RingLease {
 public:
  RingLease() {
    std::lock_guard lock(spare_lock());
    ring_ = std::move(spare());
    if (!ring_) ring_ = std::make_unique<RowRing>();
  }
  ~RingLease() {
    std::lock_guard lock(spare_lock());
    spare() = std::move(ring_);
  }
  RingLease(const RingLease&) = delete;
  RingLease& operator=(const RingLease&) = delete;
  RowRing& ring() { return *ring_; }

 private:
  static std::mutex& spare_lock() {
    static std::mutex m;
    return m;
  }
  static std::unique_ptr<RowRing>& spare() {
    static std::unique_ptr<RowRing> r;
    return r;
  }
  std::unique_ptr<RowRing> ring_;
};

// Formats nodes [first, first + count) of the file (i fastest) into points and heights. Each
// height is formatted once, into the height lines, and copied into its point line.
void format_rows(const Surface& s, bool rotate, std::int64_t first, std::int64_t count,
                 std::vector<FieldSlot>& x_slots, char* points, char* heights) {
  const auto n = static_cast<std::size_t>(count);
  const std::int32_t ni = s.xg.ni();
  const float* x = s.xg.data();
  const float* y = s.yg.data();
  const float* z = s.zg.data();
  // X of a node usually repeats the node one row below, Y the node just before it; a slot per
  // column for X and one for Y catch both without relying on it.
  for (FieldSlot& slot : x_slots) slot.filled = false;
  FieldSlot y_slot;
  char* h = heights;
  char* p = points;
  for (std::size_t m = 0; m < n; ++m) {
    const std::size_t k = static_cast<std::size_t>(first) + m;
    const std::size_t i = k % static_cast<std::size_t>(ni);
    float px = x[k];
    float py = y[k];
    if (rotate) {
      float xr;
      float yr;
      rotate_node(s.rotation, x[k], y[k], xr, yr);
      px = xr + s.xcentre;
      py = yr + s.ycentre;
    }
    char* field = h;
    h = vtk_real_field_fast(h, z[k]);
    *h++ = '\n';
    p = x_slots[i].put(p, px);
    *p++ = ' ';
    p = y_slot.put(p, py);
    *p++ = ' ';
    std::memcpy(p, field, kField);
    p += kField;
    *p++ = '\n';
  }
}

// The whole file image: the head and the point lines through points_fd, the middle lines and
// the height lines through heights_fd (placed where they belong). Returns 0 or the failure as
// write_all gives it, kMemoryRefused for refused memory.
int emit_file(int points_fd, int heights_fd, const Surface& s, bool rotate, int threads,
              const WriteCall& write_call) {
  const std::int32_t ni = s.xg.ni();
  const std::int32_t nj = s.xg.nj();
  const std::int64_t n = std::int64_t{ni} * nj;
  const std::string head = head_lines(ni, nj, n);
  const std::string middle = middle_lines(n);
  if (int err = write_all(points_fd, head.data(), head.size(), write_call)) return err;
  if (int err = write_all(heights_fd, middle.data(), middle.size(), write_call)) return err;
  if (n == 0) return 0;

  const std::int64_t rows = block_rows(ni, nj, threads);
  const std::int64_t blocks = (nj + rows - 1) / rows;
  const std::int64_t window = std::min<std::int64_t>(blocks, std::int64_t{threads} + 2);
  const std::int64_t group = std::min(blocks_per_write(rows * ni), blocks);
  // A block waits in its slot until its group is written: the window's blocks and one group
  // fit without one of them being formatted over a block not yet written. On one thread a
  // block is formatted only once the one before was consumed: one group is room enough.
  const auto slots =
      static_cast<std::size_t>(threads <= 1 ? group : std::min(blocks, window + group));
  RingLease lease;
  RowRing& ring = lease.ring();
  if (!ring.reserve(slots, static_cast<std::size_t>(rows * ni))) return kMemoryRefused;
  int failure = 0;
  std::int64_t pending = -1;  // the first block formatted and not yet written
  run_blocks_in_order(
      threads, blocks, window,
      [&](std::int64_t b) {
        const auto slot = static_cast<std::size_t>(b) % slots;
        try {
          std::vector<FieldSlot> columns;
          {
            std::lock_guard lock(ring.slots_lock);
            if (!ring.spare_slots.empty()) {
              columns = std::move(ring.spare_slots.back());
              ring.spare_slots.pop_back();
            }
          }
          columns.resize(static_cast<std::size_t>(ni));
          const std::int64_t first_row = b * rows;
          const std::int64_t count = std::min(rows, nj - first_row) * ni;
          format_rows(s, rotate, first_row * ni, count, columns, ring.points_of(slot),
                      ring.heights_of(slot));
          ring.nodes[slot] = static_cast<std::size_t>(count);
          ring.ready[slot] = 1;
          std::lock_guard lock(ring.slots_lock);
          ring.spare_slots.push_back(std::move(columns));
        } catch (const std::bad_alloc&) {
          ring.ready[slot] = 0;  // reported in order, as the writer reaches this block
        }
      },
      [&](std::int64_t b) {
        const auto slot = static_cast<std::size_t>(b) % slots;
        if (pending < 0) pending = b;
        const bool whole = ring.ready[slot] != 0;
        // A group ends at its length, at the ring's end, at the last block, and before a block
        // whose memory was refused (the blocks before it are written first, as alone).
        if (whole && b - pending + 1 < group && (slot + 1) % slots != 0 && b + 1 < blocks) {
          return true;
        }
        const std::int64_t last = whole ? b : b - 1;
        if (last >= pending) {
          const auto first_slot = static_cast<std::size_t>(pending) % slots;
          std::size_t count = 0;
          for (std::int64_t k = pending; k <= last; ++k) {
            count += ring.nodes[static_cast<std::size_t>(k) % slots];
          }
          TimedWork timed(true);
          failure =
              write_all(points_fd, ring.points_of(first_slot), count * kPointLine, write_call);
          if (failure == 0) {
            failure =
                write_all(heights_fd, ring.heights_of(first_slot), count * kScalarLine, write_call);
          }
        }
        pending = -1;
        if (failure == 0 && !whole) failure = kMemoryRefused;
        return failure == 0;
      });
  return failure;
}

bool same_extents(const Surface& s) {
  return s.yg.ni() == s.xg.ni() && s.yg.nj() == s.xg.nj() && s.zg.ni() == s.xg.ni() &&
         s.zg.nj() == s.xg.nj();
}

// Writes the file image into temp; on failure temp is gone and the report names target. The
// height lines go through a second descriptor placed after the point lines, so that both
// sections are written in order while each block of rows is formatted once.
Status write_temporary(const std::filesystem::path& target, const TemporaryFile& temp,
                       const Surface& s, bool rotate, int threads, const WriteCall& write_call) {
  const int fd = temp.fd;
  const std::int64_t n = std::int64_t{s.xg.ni()} * s.xg.nj();
  const auto heights_at = static_cast<off_t>(head_lines(s.xg.ni(), s.xg.nj(), n).size() +
                                             static_cast<std::size_t>(n) * kPointLine);
  // The file's blocks taken at once: then the rename over an earlier file does not have to
  // allocate and start writing back the whole file first (ext4 does so for delayed blocks).
  // Where this is not supported or the space is short, the writes themselves tell.
  const off_t total = heights_at + static_cast<off_t>(middle_lines(n).size() +
                                                      static_cast<std::size_t>(n) * kScalarLine);
  (void)::fallocate(fd, FALLOC_FL_KEEP_SIZE, 0, total);
  int heights_fd = ::open(temp.path.c_str(), O_WRONLY | O_CLOEXEC);
  if (heights_fd < 0 || ::lseek(heights_fd, heights_at, SEEK_SET) != heights_at) {
    int err = errno;
    if (heights_fd >= 0) ::close(heights_fd);
    ::close(fd);
    ::unlink(temp.path.c_str());
    return io_failure(target, "cannot open for writing", err);
  }

  bool refused = false;
  int err = 0;
  try {
    err = emit_file(fd, heights_fd, s, rotate, threads, write_call);
  } catch (const std::bad_alloc&) {
    refused = true;
  }
  if (err == kMemoryRefused) refused = true;
  if (err != 0 || refused) {
    ::close(heights_fd);
    ::close(fd);
    ::unlink(temp.path.c_str());
    if (refused) return allocation_refused();
    return Status::fail(kExitIo, target.string() + ": write failed: " + write_failure_reason(err));
  }
  int closed = ::close(heights_fd);
  int close_err = errno;
  if (::close(fd) != 0 || closed != 0) {
    if (closed == 0) close_err = errno;
    ::unlink(temp.path.c_str());
    return io_failure(target, "close failed", close_err);
  }
  return Status::ok();
}

// Removes the last names of the earlier pair. Each removal drops the file's pages, which takes
// a while for a large file, so with more than one thread the two go at once.
void drop_earlier_pair(const std::filesystem::path& turned, const std::filesystem::path& unturned,
                       int threads) {
  if (threads > 1 && !turned.empty() && !unturned.empty()) {
    try {
      std::thread other([&] { ::unlink(unturned.c_str()); });
      ::unlink(turned.c_str());
      other.join();
      return;
    } catch (const std::system_error&) {
      // no thread to be had: one after the other
    }
  }
  if (!turned.empty()) ::unlink(turned.c_str());
  if (!unturned.empty()) ::unlink(unturned.c_str());
}

// Where link(2) gives one of these, the file system has no hard links for this directory: the
// earlier turned file is kept by a rename instead.
bool no_hard_links(int err) { return err == EPERM || err == EOPNOTSUPP || err == EXDEV; }

// The report of a failed commit whose undo failed too: which file is new and where the earlier
// turned file is, so that the pair can be put back by hand.
Status mixed_pair(const std::filesystem::path& failed, int err, const std::filesystem::path& turned,
                  const std::filesystem::path& unturned, const std::filesystem::path& kept,
                  bool turned_is_new, int undo_err) {
  std::string report = failed.string() + ": cannot replace: " + std::strerror(err) + "; ";
  report += kept.empty() ? "removing the new " : "putting back the earlier ";
  report += turned.string() + " failed too: " + std::strerror(undo_err) + ". The pair is ";
  if (turned_is_new) {
    report += "mixed: " + turned.string() + " is new, " + unturned.string() + " the earlier one";
  } else {
    report += "incomplete: " + turned.string() + " is missing, " + unturned.string() +
              " is the earlier one";
  }
  if (kept.empty()) return Status::fail(kExitIo, report + " (there was no earlier turned file)");
  return Status::fail(kExitIo, report + "; the earlier turned file is kept as " + kept.string() +
                                   " (rename it to " + turned.filename().string() +
                                   " to have the earlier pair again)");
}

// Renames the two temporaries over their targets, turned first. The earlier turned file is
// kept under a second name meanwhile (a hard link, or where there are none a rename), and when
// a rename fails the pair is put back from it. The interrupt signals are held from just before
// the first rename on: the commit, once begun, ends as it would without them.
Status replace_pair(const std::filesystem::path& turned, const std::filesystem::path& turned_temp,
                    const std::filesystem::path& unturned,
                    const std::filesystem::path& unturned_temp, InterruptCleanup& cleanup,
                    const RenameCall& rename_call, int threads) {
  auto drop_temporaries = [&] {
    ::unlink(turned_temp.c_str());
    ::unlink(unturned_temp.c_str());
  };
  std::filesystem::path kept;
  bool keep_by_rename = false;
  struct stat old {};
  if (::lstat(turned.c_str(), &old) == 0 && !S_ISDIR(old.st_mode) &&
      !link_kept(turned, kept, cleanup)) {
    int err = errno;
    if (!no_hard_links(err)) {
      drop_temporaries();
      return io_failure(turned, "cannot keep the earlier file", err);
    }
    keep_by_rename = true;
  }
  // The earlier unturned file is kept too where it can be, only so that its pages go later,
  // at once with the turned one's.
  std::filesystem::path kept_unturned;
  if (!keep_by_rename && ::lstat(unturned.c_str(), &old) == 0 && !S_ISDIR(old.st_mode)) {
    (void)link_kept(unturned, kept_unturned, cleanup);
  }
  auto drop_kept = [&] {
    if (!kept.empty()) ::unlink(kept.c_str());
    if (!kept_unturned.empty()) ::unlink(kept_unturned.c_str());
  };

  InterruptHold hold;
  if (keep_by_rename && !rename_to_kept(turned, kept)) {
    int err = errno;
    drop_temporaries();
    return io_failure(turned, "cannot keep the earlier file", err);
  }
  if (rename_call(turned_temp.c_str(), turned.c_str()) != 0) {
    int err = errno;
    drop_temporaries();
    if (keep_by_rename && rename_call(kept.c_str(), turned.c_str()) != 0) {
      return mixed_pair(turned, err, turned, unturned, kept, false, errno);
    }
    drop_kept();
    return io_failure(turned, "cannot replace", err);
  }
  if (rename_call(unturned_temp.c_str(), unturned.c_str()) != 0) {
    int err = errno;
    ::unlink(unturned_temp.c_str());
    if (!kept_unturned.empty()) ::unlink(kept_unturned.c_str());
    const int undone =
        kept.empty() ? ::unlink(turned.c_str()) : rename_call(kept.c_str(), turned.c_str());
    if (undone != 0) {
      // The kept file is now the only copy of the earlier turned file: it stays.
      const int undo_err = errno;
      cleanup.untrack(kept);
      return mixed_pair(unturned, err, turned, unturned, kept, true, undo_err);
    }
    return io_failure(unturned, "cannot replace", err);
  }
  drop_earlier_pair(kept, kept_unturned, threads);
  return Status::ok();
}

// The lock's note, on the error stream as the run's other notes.
void note_on_stderr(const std::string& text) {
  const std::string line = "surfgen: note: " + escape_report(text) + "\n";
  (void)!::write(STDERR_FILENO, line.data(), line.size());
}

Status extents_mismatch(const std::filesystem::path& target) {
  return Status::fail(kExitIo, target.string() + ": surface arrays differ in extent");
}

int posix_rename(const char* from, const char* to) { return ::rename(from, to); }

}  // namespace

long posix_write(int fd, const char* data, std::size_t n) {
  return static_cast<long>(::write(fd, data, n));
}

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
  const std::filesystem::path turned = folder / "rough_rot.vtk";
  const std::filesystem::path unturned = folder / "rough_nrot.vtk";
  if (!same_extents(surface)) return extents_mismatch(turned);

  // One run at a time writes and renames the pair; a second one waits here.
  DirectoryLock lock;
  if (Status st = lock.acquire(folder, note_on_stderr); !st.is_ok()) return st;
  remove_stale_temporaries(folder, {"rough_rot.vtk", "rough_nrot.vtk"});
  InterruptCleanup cleanup;

  timeline_mark("writing rough_rot.vtk");
  TemporaryFile turned_temp;
  if (Status st = create_temporary(turned, turned_temp, cleanup); !st.is_ok()) return st;
  if (Status st = write_temporary(turned, turned_temp, surface, true, threads, write_call);
      !st.is_ok()) {
    return st;
  }
  timeline_mark("writing rough_nrot.vtk");
  TemporaryFile unturned_temp;
  Status st = create_temporary(unturned, unturned_temp, cleanup);
  if (st.is_ok()) {
    st = write_temporary(unturned, unturned_temp, surface, false, threads, write_call);
  }
  if (!st.is_ok()) {
    ::unlink(turned_temp.path.c_str());
    return st;
  }
  timeline_mark("commit");
  return replace_pair(turned, turned_temp.path, unturned, unturned_temp.path, cleanup, rename_call,
                      threads);
}

}  // namespace surfgen
