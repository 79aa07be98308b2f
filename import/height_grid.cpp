#include "import/height_grid.h"

#include <charconv>
#include <cstdio>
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
    if (!(static_cast<float>(p[k - 1]) < static_cast<float>(p[k]))) return static_cast<long long>(k);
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
        kExitIo, std::string("surfgen-import: the node spacing is too fine for single precision: ") +
                     name + " = " + fixed((*axis)[k - 1]) + " and " + fixed((*axis)[k]) +
                     " are the same float; pass a coarser --res");
  }
  return Status::ok();
}

Status write_height_grid(const std::filesystem::path& path, const HeightGrid& grid,
                         const std::function<void(double)>& progress) {
  // Each position is formatted once, as the start or the middle of a record.
  std::vector<std::string> xs(grid.x.size());
  for (std::size_t i = 0; i < grid.x.size(); ++i) {
    append_float(xs[i], static_cast<float>(grid.x[i]));
    xs[i].push_back(' ');
  }
  const std::size_t ni = grid.x.size();
  return replace_file(path, [&](const Sink& sink) {
    constexpr std::size_t kBlock = std::size_t{1} << 20;
    std::string block;
    block.reserve(kBlock + 256);
    std::string y_text;
    for (std::size_t j = 0; j < grid.y.size(); ++j) {
      y_text.clear();
      append_float(y_text, static_cast<float>(grid.y[j]));
      y_text.push_back(' ');
      const float* z = grid.z.data() + j * ni;
      for (std::size_t i = 0; i < ni; ++i) {
        block.append(xs[i]).append(y_text);
        if (z[i] == kMissing) {
          block.append("-999.0");
        } else {
          append_float(block, z[i]);
        }
        block.push_back('\n');
        if (block.size() >= kBlock) {
          if (!sink(block)) return Status::ok();  // replace_file reports the write error
          block.clear();
        }
      }
      if (progress) progress(double(j + 1) / double(grid.y.size()));
    }
    sink(block);
    return Status::ok();
  });
}

}  // namespace surfgen::import
