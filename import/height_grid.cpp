/*
 * Checks that a grid's node positions stay distinct as floats, and turns the grid into text
 * records. Blocks of rows are formatted on worker threads into a ring of reused buffers, and the
 * sink receives them in ascending block order. Writing to a path of its own wraps the same record
 * writer in replace_one_file; a caller with its own sink can use the record writer directly.
 */
#include "import/height_grid.h"

#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <string>

#include "output/file_commit.h"
#include "support/number_format.h"
#include "support/parallel.h"

namespace surfgen::import {
namespace {

void append_float(std::string& out, float v) {
  char buf[32];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, r.ptr);
}

// First neighbouring pair of positions that rounds to one float, or -1.
long long first_tie(const std::vector<double>& p) {
  // The negated comparison also catches positions that decrease or are NaN. Floats near 4100000
  // lie 0.25 apart, so 4100000.0 and 4100000.1 tie. The index returned is that of the later
  // position, so it is at least 1 and k - 1 is valid for the caller.
  for (std::size_t k = 1; k < p.size(); ++k) {
    if (!(static_cast<float>(p[k - 1]) < static_cast<float>(p[k])))
      return static_cast<long long>(k);
  }
  return -1;
}

}  // namespace

Status check_positions(const HeightGrid& grid) {
  for (const auto* axis : {&grid.x, &grid.y}) {
    long long k = first_tie(*axis);
    if (k < 0) continue;
    const char* name = axis == &grid.x ? "x" : "y";
    return Status::fail(
        kExitIo, std::string("the node spacing is too fine for single precision: ") + name + " = " +
                     fixed_decimals((*axis)[k - 1], 3) + " and " + fixed_decimals((*axis)[k], 3) +
                     " are the same float; pass a coarser --res");
  }
  return Status::ok();
}

Status write_height_records(const HeightGrid& grid,
                            const std::function<bool(std::string_view)>& sink,
                            const std::function<void(double)>& progress) {
  // Each position is formatted once, as the start or the middle of a record.
  std::string xs;
  // x_at[i] and x_at[i + 1] bound the text of x[i] with its trailing space; the extra last entry
  // gives the final position a length too.
  std::vector<std::size_t> x_at(grid.x.size() + 1, 0);
  for (std::size_t i = 0; i < grid.x.size(); ++i) {
    append_float(xs, static_cast<float>(grid.x[i]));
    xs.push_back(' ');
    x_at[i + 1] = xs.size();
  }
  const std::size_t ni = grid.x.size(), nj = grid.y.size();
  constexpr std::size_t kRecordMax = 3 * 32;  // three shortest floats and their separators
  // Blocks of whole rows of about 1 MiB of text, formatted on the workers and handed to the
  // sink in order: the bytes are those of one thread.
  const std::size_t rows = std::max<std::size_t>(1, (std::size_t{1} << 20) / (ni * 32 + 1));
  // Rounds up so that a short last block is counted. With ni = 1000 a block has 1048576 / 32001 =
  // 32 rows, and nj = 100 gives 131 / 32 = 4 blocks, the last of 4 rows.
  const auto blocks = static_cast<std::int64_t>((nj + rows - 1) / rows);
  const int threads =
      grid.threads > 0 ? grid.threads : thread_setting(std::getenv("SURFGEN_THREADS")).threads;
  // Block b uses slot b % window, so no more than window blocks may be in flight, or two would
  // share a buffer.
  const std::int64_t window = 2 * std::int64_t{threads};
  std::vector<std::vector<char>> text(static_cast<std::size_t>(window));
  std::vector<std::size_t> used(static_cast<std::size_t>(window), 0);
  run_blocks_in_order(
      threads, blocks, window,
      [&](std::int64_t b) {
        const std::size_t slot = static_cast<std::size_t>(b % window);
        const std::size_t j0 = static_cast<std::size_t>(b) * rows;
        const std::size_t j1 = std::min(nj, j0 + rows);
        std::vector<char>& out = text[slot];
        // Sized for the longest possible records, because the loop below writes through a raw
        // pointer without checking for room; used[slot] later holds the real length.
        out.resize((j1 - j0) * ni * kRecordMax);
        char* p = out.data();
        char y_text[40];
        for (std::size_t j = j0; j < j1; ++j) {
          // One row shares one y text. The limit of 32 leaves space in the 40 bytes for the
          // separator.
          char* y_end = std::to_chars(y_text, y_text + 32, static_cast<float>(grid.y[j])).ptr;
          *y_end++ = ' ';
          const std::size_t y_len = static_cast<std::size_t>(y_end - y_text);
          const float* z = grid.z.data() + j * ni;
          for (std::size_t i = 0; i < ni; ++i) {
            const std::size_t x_len = x_at[i + 1] - x_at[i];
            std::memcpy(p, xs.data() + x_at[i], x_len);
            p += x_len;
            std::memcpy(p, y_text, y_len);
            p += y_len;
            // Missing heights are copied as fixed text, since to_chars would shorten -999.0 to
            // -999.
            if (z[i] == kMissingHeight) {
              std::memcpy(p, kMissingHeightText.data(), kMissingHeightText.size());
              p += kMissingHeightText.size();
            } else {
              p = std::to_chars(p, p + 32, z[i]).ptr;
            }
            *p++ = '\n';
          }
        }
        used[slot] = static_cast<std::size_t>(p - out.data());
      },
      [&](std::int64_t b) {
        const std::size_t slot = static_cast<std::size_t>(b % window);
        if (!sink(std::string_view(text[slot].data(), used[slot]))) {
          return false;  // the sink's owner reports the write error
        }
        if (progress) {
          // The last block may be short; the cap makes the final fraction exactly 1.
          const std::size_t done = std::min(nj, static_cast<std::size_t>(b + 1) * rows);
          progress(double(done) / double(nj));
        }
        return true;
      });
  // This is returned even after the sink has refused a block, so ok alone does not mean that the
  // records were taken.
  return Status::ok();
}

Status write_height_grid(const std::filesystem::path& path, const HeightGrid& grid,
                         const std::function<void(double)>& progress) {
  return replace_one_file(
      path, [&](const Sink& sink) { return write_height_records(grid, sink, progress); });
}

}  // namespace surfgen::import
