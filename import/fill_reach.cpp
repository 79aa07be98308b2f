#include "import/fill_reach.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace surfgen::import {
namespace {

// Far enough that no parabola from a cell without data wins over one from a data cell.
constexpr double kFar = 1e300;

// The squared distance transform of one line (Felzenszwalb and Huttenlocher): d[p] the least
// (s * (p - q))^2 + f[q]. v and z are scratch of n and n + 1.
void line_transform(const double* f, std::size_t stride, int n, double s, double* d,
                    std::vector<int>& v, std::vector<double>& z) {
  const auto at = [&](int q) { return f[std::size_t(q) * stride]; };
  int k = 0;
  v[0] = 0;
  z[0] = -std::numeric_limits<double>::infinity();
  z[1] = std::numeric_limits<double>::infinity();
  const double s2 = s * s;
  for (int q = 1; q < n; ++q) {
    // Where parabola q comes below the lowest one so far; z[0] is -infinity, so k stays >= 0.
    double cut = 0.0;
    for (;;) {
      const int r = v[std::size_t(k)];
      cut = ((at(q) + s2 * double(q) * q) - (at(r) + s2 * double(r) * r)) / (2.0 * s2 * (q - r));
      if (cut > z[std::size_t(k)]) break;
      --k;
    }
    ++k;
    v[std::size_t(k)] = q;
    z[std::size_t(k)] = cut;
    z[std::size_t(k) + 1] = std::numeric_limits<double>::infinity();
  }
  k = 0;
  for (int p = 0; p < n; ++p) {
    while (z[std::size_t(k) + 1] < p) ++k;
    const int r = v[std::size_t(k)];
    d[std::size_t(p) * stride] = s2 * double(p - r) * (p - r) + at(r);
  }
}

}  // namespace

double farthest_fill(const std::vector<std::uint8_t>& state, int w, int h, double along,
                     double across) {
  if (std::find(state.begin(), state.end(), std::uint8_t{2}) == state.end()) return 0.0;
  if (std::find(state.begin(), state.end(), std::uint8_t{1}) == state.end())
    return std::numeric_limits<double>::infinity();
  const std::size_t n = std::size_t(w) * std::size_t(h);
  std::vector<double> f(n), g(n);
  for (std::size_t k = 0; k < n; ++k) f[k] = state[k] == 1 ? 0.0 : kFar;
  const int longest = std::max(w, h);
  std::vector<int> v(static_cast<std::size_t>(longest));
  std::vector<double> z(std::size_t(longest) + 1);
  for (int r = 0; r < h; ++r) {
    const std::size_t row = std::size_t(r) * std::size_t(w);
    line_transform(f.data() + row, 1, w, along, g.data() + row, v, z);
  }
  for (int c = 0; c < w; ++c)
    line_transform(g.data() + c, std::size_t(w), h, across, f.data() + c, v, z);
  double worst = 0.0;
  for (std::size_t k = 0; k < n; ++k)
    if (state[k] == 2) worst = std::max(worst, f[k]);
  return std::sqrt(worst);
}

}  // namespace surfgen::import
