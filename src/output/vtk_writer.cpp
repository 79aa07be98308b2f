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
// nodes (2.4 MB of text) on one thread; with more, several blocks per thread and about 4096
// nodes each, so that the blocks in flight stay below 1 MB per thread.
std::int64_t block_rows(std::int32_t ni, std::int32_t nj, int threads) {
  if (threads <= 1) return std::max<std::int64_t>(1, 16384 / ni);
  const std::int64_t most = std::max<std::int64_t>(1, 4096 / ni);
  return std::clamp<std::int64_t>(nj / (4 * std::int64_t{threads}), 1, most);
}

// The text of one block of rows: its point lines and its height lines.
struct RowBlock {
  std::unique_ptr<char[]> points;
  std::unique_ptr<char[]> heights;
  std::size_t capacity = 0;  // nodes
  std::size_t nodes = 0;
  bool ready = false;  // false when the memory was refused
};

// The blocks in flight and the column slots of the workers, kept from the first file to the
// second: its memory is touched once in a run, not again for each file.
struct RowRing {
  std::vector<RowBlock> blocks;
  std::mutex slots_lock;
  std::vector<std::vector<FieldSlot>> spare_slots;
};

// Formats nodes [first, first + count) of the file (i fastest) into block. Each height is
// formatted once, into the height lines, and copied into its point line.
void format_rows(const Surface& s, bool rotate, std::int64_t first, std::int64_t count,
                 std::vector<FieldSlot>& x_slots, RowBlock& block) {
  const auto n = static_cast<std::size_t>(count);
  if (block.capacity < n) {
    block.points.reset(new (std::nothrow) char[n * kPointLine]);
    block.heights.reset(new (std::nothrow) char[n * kScalarLine]);
    block.capacity = block.points && block.heights ? n : 0;
  }
  block.ready = block.capacity >= n;
  block.nodes = n;
  if (!block.ready) return;
  const std::int32_t ni = s.xg.ni();
  const float* x = s.xg.data();
  const float* y = s.yg.data();
  const float* z = s.zg.data();
  // X of a node usually repeats the node one row below, Y the node just before it; a slot per
  // column for X and one for Y catch both without relying on it.
  for (FieldSlot& slot : x_slots) slot.filled = false;
  FieldSlot y_slot;
  char* h = block.heights.get();
  char* p = block.points.get();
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
              const WriteCall& write_call, RowRing& ring_store) {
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
  if (ring_store.blocks.size() < static_cast<std::size_t>(window)) {
    ring_store.blocks.resize(static_cast<std::size_t>(window));
  }
  std::vector<RowBlock>& ring = ring_store.blocks;
  std::mutex& slots_lock = ring_store.slots_lock;
  std::vector<std::vector<FieldSlot>>& spare_slots = ring_store.spare_slots;
  int failure = 0;
  run_blocks_in_order(
      threads, blocks, window,
      [&](std::int64_t b) {
        RowBlock& block = ring[static_cast<std::size_t>(b % window)];
        try {
          std::vector<FieldSlot> slots;
          {
            std::lock_guard lock(slots_lock);
            if (!spare_slots.empty()) {
              slots = std::move(spare_slots.back());
              spare_slots.pop_back();
            }
          }
          slots.resize(static_cast<std::size_t>(ni));
          const std::int64_t first_row = b * rows;
          const std::int64_t count = std::min(rows, nj - first_row) * ni;
          format_rows(s, rotate, first_row * ni, count, slots, block);
          std::lock_guard lock(slots_lock);
          spare_slots.push_back(std::move(slots));
        } catch (const std::bad_alloc&) {
          block.ready = false;  // reported in order, as the writer reaches this block
        }
      },
      [&](std::int64_t b) {
        const RowBlock& block = ring[static_cast<std::size_t>(b % window)];
        if (!block.ready) {
          failure = kMemoryRefused;
          return false;
        }
        TimedWork timed(true);
        failure = write_all(points_fd, block.points.get(), block.nodes * kPointLine, write_call);
        if (failure == 0) {
          failure =
              write_all(heights_fd, block.heights.get(), block.nodes * kScalarLine, write_call);
        }
        return failure == 0;
      });
  return failure;
}

bool same_extents(const Surface& s) {
  return s.yg.ni() == s.xg.ni() && s.yg.nj() == s.xg.nj() && s.zg.ni() == s.xg.ni() &&
         s.zg.nj() == s.xg.nj();
}

}  // namespace

// The blocks in flight and the column slots of the workers, kept from one file to the next.
struct VtkBuffers::Ring : RowRing {};

VtkBuffers::VtkBuffers() = default;
VtkBuffers::~VtkBuffers() = default;

long posix_write(int fd, const char* data, std::size_t n) {
  return static_cast<long>(::write(fd, data, n));
}

Status write_vtk_file(const PendingFile& file, const Surface& s, bool rotate, int threads,
                      const WriteCall& write_call, VtkBuffers& buffers) {
  if (!same_extents(s)) {
    return Status::fail(kExitIo, file.target.string() + ": surface arrays differ in extent");
  }
  if (!buffers.ring) buffers.ring = std::make_unique<VtkBuffers::Ring>();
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
    err = emit_file(fd, heights_fd, s, rotate, threads, write_call, *buffers.ring);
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
