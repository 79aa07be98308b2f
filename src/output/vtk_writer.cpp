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
  // Two blocks a thread in flight: a worker that finishes one has the next at hand while the
  // writer is still behind, which on a small surface is most of the file.
  const std::int64_t window = std::min<std::int64_t>(blocks, 2 * std::int64_t{threads} + 2);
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

}  // namespace

long posix_write(int fd, const char* data, std::size_t n) {
  return static_cast<long>(::write(fd, data, n));
}

Status write_vtk_file(const PendingFile& file, const Surface& s, bool rotate, int threads,
                      const WriteCall& write_call) {
  if (!same_extents(s)) {
    return Status::fail(kExitIo, file.target.string() + ": surface arrays differ in extent");
  }
  const int fd = file.fd;
  const std::int64_t n = std::int64_t{s.xg.ni()} * s.xg.nj();
  const auto heights_at = static_cast<off_t>(head_lines(s.xg.ni(), s.xg.nj(), n).size() +
                                             static_cast<std::size_t>(n) * kPointLine);
  // The file's blocks taken at once: then the rename over an earlier file does not have to
  // allocate and start writing back the whole file first (ext4 does so for delayed blocks).
  // Where this is not supported or the space is short, the writes themselves tell.
  const off_t total = heights_at + static_cast<off_t>(middle_lines(n).size() +
                                                      static_cast<std::size_t>(n) * kScalarLine);
  (void)::fallocate(fd, FALLOC_FL_KEEP_SIZE, 0, total);
  // The height lines go through a second descriptor placed after the point lines, so that both
  // sections are written in order while each block of rows is formatted once.
  int heights_fd = ::open(file.path.c_str(), O_WRONLY | O_CLOEXEC);
  if (heights_fd < 0 || ::lseek(heights_fd, heights_at, SEEK_SET) != heights_at) {
    int err = errno;
    if (heights_fd >= 0) ::close(heights_fd);
    return io_failure(file.target, "cannot open for writing", err);
  }

  bool refused = false;
  int err = 0;
  try {
    err = emit_file(fd, heights_fd, s, rotate, threads, write_call);
  } catch (const std::bad_alloc&) {
    refused = true;
  }
  if (err == kMemoryRefused) refused = true;
  const int closed = ::close(heights_fd);
  const int close_err = errno;
  if (refused) return allocation_refused();
  if (err != 0) {
    return Status::fail(kExitIo,
                        file.target.string() + ": write failed: " + write_failure_reason(err));
  }
  if (closed != 0) return io_failure(file.target, "close failed", close_err);
  return Status::ok();
}

}  // namespace surfgen
