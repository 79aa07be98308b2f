// Times both files of a 999 x 999 surface against a floor measured in the same run: every one
// of the 8 N real fields of the two files formatted with std::to_chars and written in blocks.
// Build in release: cmake --build <dir> --target surfgen_vtk_write_bench; run without arguments.

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "output/vtk_writer.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// One naive field: to_chars, then padded to 20 columns.
char* naive_field(char* out, float v) {
  // Scientific form with 6 decimals takes at most 13 characters for a finite float, such as
  // -1.234567e+38, so buf has room to spare and the pad below stays positive: 1.5 gives
  // 1.500000e+00, 12 characters after 8 blanks.
  char buf[32];
  auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific, 6);
  std::size_t len = static_cast<std::size_t>(r.ptr - buf);
  std::memset(out, ' ', 20 - len);
  std::memcpy(out + 20 - len, buf, len);
  return out + 20;
}

// The floor for one file: every field formatted where it stands, 1 MiB blocks through write.
void naive_file(const fs::path& path, const surfgen::Surface& s, bool rotate) {
  constexpr std::size_t kBlock = 1 << 20;
  std::unique_ptr<char[]> block(new char[kBlock]);
  // Bytes of the block filled so far; flush writes that many and sets it back to 0.
  std::size_t used = 0;
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0666);
  auto flush = [&] {
    if (::write(fd, block.get(), used) != static_cast<long>(used)) std::perror("write");
    used = 0;
  };
  const std::size_t n = s.zg.size();
  for (std::size_t k = 0; k < n; ++k) {
    // A node's line is three 20-byte fields, two blanks and a newline, 63 bytes. Flushing before
    // the line starts keeps it from running past the end of the block.
    if (kBlock - used < 63) flush();
    float x = s.xg.data()[k];
    float y = s.yg.data()[k];
    if (rotate) {
      // Separate outputs let rotate_node read the unrotated pair; the centre is added after the
      // rotation, so it is not itself rotated.
      float xr, yr;
      surfgen::rotate_node(s.rotation, x, y, xr, yr);
      x = xr + s.xcentre;
      y = yr + s.ycentre;
    }
    char* p = block.get() + used;
    p = naive_field(p, x);
    *p++ = ' ';
    p = naive_field(p, y);
    *p++ = ' ';
    p = naive_field(p, s.zg.data()[k]);
    *p++ = '\n';
    used = static_cast<std::size_t>(p - block.get());
  }
  // Second pass: z again, one field to a line, 21 bytes. With the 63 above, that makes 84 bytes
  // and four fields per node, hence 8 N fields for two files.
  for (std::size_t k = 0; k < n; ++k) {
    if (kBlock - used < 21) flush();
    char* p = naive_field(block.get() + used, s.zg.data()[k]);
    *p++ = '\n';
    used = static_cast<std::size_t>(p - block.get());
  }
  // Writes the last, partly filled block, which neither loop flushes.
  flush();
  ::close(fd);
}

// Writing the bytes of one file without formatting anything.
void raw_file(const fs::path& path, std::size_t bytes) {
  constexpr std::size_t kBlock = 1 << 20;
  std::vector<char> block(kBlock, ' ');
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0666);
  // The last block is cut to what remains: 83832264 bytes take 79 full blocks and one of 994760.
  for (std::size_t done = 0; done < bytes; done += kBlock) {
    std::size_t n = std::min(kBlock, bytes - done);
    if (::write(fd, block.data(), n) != static_cast<long>(n)) std::perror("write");
  }
  ::close(fd);
}

double seconds_since(Clock::time_point t0) {
  return std::chrono::duration<double>(Clock::now() - t0).count();
}

}  // namespace

int main(int argc, char** argv) {
  // "writer" times only write_surface_files, for a profiler.
  const bool writer_only = argc > 1 && std::strcmp(argv[1], "writer") == 0;
  const std::int32_t ni = 999;
  const std::int32_t nj = 999;
  surfgen::Array2D<float> xg, yg, zg;
  xg.allocate(ni, nj);
  yg.allocate(ni, nj);
  zg.allocate(ni, nj);
  for (std::int32_t j = 1; j <= nj; ++j) {
    for (std::int32_t i = 1; i <= ni; ++i) {
      // Indices start at 1 and node 500 is the middle, where the coordinate is 0. The sinh spacing
      // spreads x to about 55100 on either side, so the fields cover many magnitudes and both
      // signs, while z stays between 180 and 420.
      xg(i, j) = std::sinh(static_cast<float>(i - 500) * 0.01f) * 750.0f;
      yg(i, j) = std::sinh(static_cast<float>(j - 500) * 0.011f) * 650.0f;
      zg(i, j) = 300.0f + 120.0f * std::sin(xg(i, j) * 0.002f) * std::cos(yg(i, j) * 0.003f);
    }
  }
  const surfgen::Surface surface{xg, yg, zg, surfgen::Rotation{std::sin(0.6f), std::cos(0.6f)},
                                 512345.5f, 7654321.0f};
  // The pid keeps benchmarks running at the same time out of each other's files.
  const fs::path dir = fs::temp_directory_path() / ("surfgen_vtk_bench_" + std::to_string(::getpid()));
  fs::create_directories(dir / "tecplot");

  const int kRuns = 5;
  // The 63 + 21 bytes per node of the two passes in naive_file, plus a fixed 180.
  const std::size_t file_bytes = 180 + 84 * static_cast<std::size_t>(ni) * nj;
  std::vector<double> writer, floor, raw;
  // The measurements take turns within each run, so a slow spell of the machine does not fall on
  // one of them alone.
  for (int run = 0; run < kRuns; ++run) {
    if (!writer_only) {
      auto t0 = Clock::now();
      naive_file(dir / "tecplot" / "floor_rot.vtk", surface, true);
      naive_file(dir / "tecplot" / "floor_nrot.vtk", surface, false);
      floor.push_back(seconds_since(t0));
      t0 = Clock::now();
      raw_file(dir / "tecplot" / "raw_rot.vtk", file_bytes);
      raw_file(dir / "tecplot" / "raw_nrot.vtk", file_bytes);
      raw.push_back(seconds_since(t0));
    }
    auto t0 = Clock::now();
    surfgen::Status st = surfgen::write_surface_files(dir, surface);
    writer.push_back(seconds_since(t0));
    if (!st.is_ok()) {
      std::fprintf(stderr, "%s\n", st.report().c_str());
      return 1;
    }
  }
  // Must return here: floor and raw are empty in this mode, and the report below indexes them.
  if (writer_only) {
    std::sort(writer.begin(), writer.end());
    std::printf("write_surface_files: %.3f s\n", writer[kRuns / 2]);
    fs::remove_all(dir);
    return 0;
  }
  // Once sorted, element kRuns / 2 is the median, the third of five, which one slow run hardly
  // moves.
  std::sort(writer.begin(), writer.end());
  std::sort(floor.begin(), floor.end());
  std::sort(raw.begin(), raw.end());
  // The size of one file, doubled, stands for the pair.
  const double bytes = 2.0 * static_cast<double>(fs::file_size(dir / "tecplot" / "rough_rot.vtk"));
  std::printf("999 x 999, both files, %.1f MB, median of %d\n", bytes / 1e6, kRuns);
  std::printf("  floor (8N fields with to_chars, block writes): %.3f s\n", floor[kRuns / 2]);
  std::printf("  the same bytes written unformatted:             %.3f s\n", raw[kRuns / 2]);
  std::printf("  write_surface_files:                           %.3f s  (%.0f MB/s)\n",
              writer[kRuns / 2], bytes / 1e6 / writer[kRuns / 2]);
  // Below 1 the writer beats the floor: 0.3 s against 0.6 s prints 0.50.
  std::printf("  ratio writer / floor: %.2f\n", writer[kRuns / 2] / floor[kRuns / 2]);
  fs::remove_all(dir);
  return 0;
}
