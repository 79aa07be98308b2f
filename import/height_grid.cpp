#include "import/height_grid.h"

#include <charconv>
#include <cstdio>
#include <cstring>
#include <string>

#include "import/replace_file.h"

namespace surfgen::import {
namespace {

void append_float(std::string& out, float v) {
  char buf[32];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, r.ptr);
}

std::string fixed(double v) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.3f", v);
  return buf;
}

// First neighbouring pair of positions that rounds to one float, or -1.
long long first_tie(const std::vector<double>& p) {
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
        kExitIo,
        std::string("surfgen-import: the node spacing is too fine for single precision: ") + name +
            " = " + fixed((*axis)[k - 1]) + " and " + fixed((*axis)[k]) +
            " are the same float; pass a coarser --res");
  }
  return Status::ok();
}

Status write_height_records(const HeightGrid& grid,
                            const std::function<bool(std::string_view)>& sink,
                            const std::function<void(double)>& progress) {
  // Each position is formatted once, as the start or the middle of a record.
  std::string xs;
  std::vector<std::size_t> x_at(grid.x.size() + 1, 0);
  for (std::size_t i = 0; i < grid.x.size(); ++i) {
    append_float(xs, static_cast<float>(grid.x[i]));
    xs.push_back(' ');
    x_at[i + 1] = xs.size();
  }
  const std::size_t ni = grid.x.size();
  {
    constexpr std::size_t kBlock = std::size_t{1} << 20;
    constexpr std::size_t kRecordMax = 3 * 32;  // three shortest floats and their separators
    std::vector<char> block(kBlock + kRecordMax);
    char* const begin = block.data();
    char* p = begin;
    char y_text[40];
    for (std::size_t j = 0; j < grid.y.size(); ++j) {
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
        if (z[i] == kMissing) {
          std::memcpy(p, "-999.0", 6);
          p += 6;
        } else {
          p = std::to_chars(p, p + 32, z[i]).ptr;
        }
        *p++ = '\n';
        if (static_cast<std::size_t>(p - begin) >= kBlock) {
          if (!sink(std::string_view(begin, static_cast<std::size_t>(p - begin)))) {
            return Status::ok();  // replace_file reports the write error
          }
          p = begin;
        }
      }
      if (progress) progress(double(j + 1) / double(grid.y.size()));
    }
    sink(std::string_view(begin, static_cast<std::size_t>(p - begin)));
    return Status::ok();
  }
}

Status write_height_grid(const std::filesystem::path& path, const HeightGrid& grid,
                         const std::function<void(double)>& progress) {
  return replace_file(path,
                      [&](const Sink& sink) { return write_height_records(grid, sink, progress); });
}

}  // namespace surfgen::import
