// Kernels of a run on large inputs: terrain number parsing, output field formatting, the
// cell search on a large grid and a whole sampling pass.
#include <benchmark/benchmark.h>

#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <sstream>
#include <string>
#include <vector>

#include "config/run_parameters.h"
#include "grid/rotation.h"
#include "grid/stretched_grid.h"
#include "output/vtk_field.h"
#include "support/array2d.h"
#include "support/number_format.h"
#include "terrain/busca.h"
#include "terrain/node_records.h"
#include "terrain/sample_terrain.h"

namespace {

using namespace surfgen;

// Terrain text of n records in the generator's layout.
std::string terrain_text(int n) {
  std::string text;
  char line[96];
  for (int k = 0; k < n; ++k) {
    // Records run along rows of 2000 points: k = 4001 is column 1 of row 2, at 350012.50 and
    // 4120025.00. The longest line for the sizes used here is about 30 characters, well within the
    // buffer.
    int len = std::snprintf(line, sizeof line, "%.2f %.2f %.3f\n", 350000.0 + 12.5 * (k % 2000),
                            4120000.0 + 12.5 * (k / 2000), 180.0 + 60.0 * std::sin(k * 1e-3));
    text.append(line, static_cast<std::size_t>(len));
  }
  return text;
}

void BM_TerrainRecords(benchmark::State& state) {
  const int n = 1 << 20;
  std::string text = terrain_text(n);
  std::vector<float> x(n), y(n), z(n);
  for (auto _ : state) {
    // The stream reads from memory, so no disk time is measured. It is opened in each iteration
    // because a read leaves it at its end; opening and closing are inside the time.
    std::FILE* f = fmemopen(text.data(), text.size(), "rb");
    RecordError error;
    bool ok = read_node_records(f, kTerrainBlockSize, n, x.data(), y.data(), z.data(), error);
    std::fclose(f);
    if (!ok) state.SkipWithError("read failed");
    benchmark::DoNotOptimize(z.data());
  }
  // Bytes per second over the same text as BM_TerrainFromChars, so the two rates compare directly.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_TerrainRecords)->Unit(benchmark::kMillisecond);

// The floor of parsing: std::from_chars on every number of the same text.
void BM_TerrainFromChars(benchmark::State& state) {
  const int n = 1 << 20;
  std::string text = terrain_text(n);
  for (auto _ : state) {
    const char* p = text.data();
    const char* end = p + text.size();
    float sum = 0.0f;
    while (p < end) {
      while (p < end && (*p == ' ' || *p == '\n')) ++p;
      // After the last newline the skip reaches the end. Without this test from_chars would get an
      // empty range and leave v unset.
      if (p >= end) break;
      float v;
      // ptr is the first character after the number, where the next skip starts. The text must
      // hold only numbers, spaces and newlines: on anything else ptr would not move and the loop
      // would not end.
      p = std::from_chars(p, end, v).ptr;
      sum += v;
    }
    benchmark::DoNotOptimize(sum);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_TerrainFromChars)->Unit(benchmark::kMillisecond);

// Cycles through three magnitudes, like the x, y and height of a node: k = 3 gives about
// 352001.11, k = 4 about 4124998.4 and k = 5 about 150.05.
std::vector<float> field_values() {
  std::vector<float> v(1 << 16);
  for (std::size_t k = 0; k < v.size(); ++k) {
    v[k] = k % 3 == 0 ? 352000.0f + 0.37f * k
                      : (k % 3 == 1 ? 4125000.0f - 0.41f * k : 150.0f + std::sin(0.01f * k));
  }
  return v;
}

void BM_FieldToChars(benchmark::State& state) {
  std::vector<float> v = field_values();
  char out[32];
  for (auto _ : state) {
    for (float x : v) benchmark::DoNotOptimize(vtk_real_field_reference(out, x));
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * v.size()));
}
BENCHMARK(BM_FieldToChars);

// Formats the same values as BM_FieldToChars, so the items per second show the gain over the
// reference.
void BM_FieldFast(benchmark::State& state) {
  std::vector<float> v = field_values();
  char out[32];
  for (auto _ : state) {
    for (float x : v) benchmark::DoNotOptimize(vtk_real_field_fast(out, x));
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * v.size()));
}
BENCHMARK(BM_FieldFast);

// A regular terrain grid of n x n nodes, 12.5 apart, about the origin.
TerrainGrid terrain_grid(int n) {
  TerrainGrid g;
  g.x.allocate(n, n);
  g.y.allocate(n, n);
  g.z.allocate(n, n);
  for (int j = 1; j <= n; ++j) {
    for (int i = 1; i <= n; ++i) {
      // Indices start at 1 and node n/2 + 1 lies at 0, so an even n is lopsided by one cell: n =
      // 500 spans -3125 to 3112.5.
      g.x(i, j) = 12.5f * static_cast<float>(i - 1 - n / 2);
      g.y(i, j) = 12.5f * static_cast<float>(j - 1 - n / 2);
      g.z(i, j) = 180.0f + 0.01f * static_cast<float>(i + j);
    }
  }
  return g;
}

void BM_Busca(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  TerrainGrid g = terrain_grid(n);
  // Built once outside the loop, so only the searches are timed.
  CellLocator locator(g);
  SearchHints hints;
  std::ostringstream sink;
  Console console(sink);
  // The shorter side of the grid, 3112.5 for n = 500, so that points drawn within it on either
  // side stay inside.
  const float half = 12.5f * static_cast<float>(n / 2 - 1);
  std::uint32_t seed = 1;
  for (auto _ : state) {
    // Unsigned arithmetic wraps, which makes this a repeatable random sequence; successive points
    // are scattered, so the hints seldom start near the next cell.
    seed = seed * 1664525u + 1013904223u;
    // The top 24 bits fit a float exactly and map to -1 up to just below 1: 12582912 / 8388608 - 1
    // = 0.5, half way to the edge.
    float px = half * (static_cast<float>(seed >> 8) / 8388608.0f - 1.0f);
    float py = half * (static_cast<float>((seed * 7u) >> 8) / 8388608.0f - 1.0f);
    float pz = 0.0f;
    benchmark::DoNotOptimize(busca(px, py, pz, locator, hints, console).is_ok());
    benchmark::DoNotOptimize(pz);
  }
}
BENCHMARK(BM_Busca)->Arg(500)->Arg(2000)->Arg(4000);

void BM_SampleTerrain(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  TerrainGrid fine = terrain_grid(n);
  TerrainGrid meso = terrain_grid(300);
  for (int j = 1; j <= 300; ++j)
    for (int i = 1; i <= 300; ++i) {
      // Scales the 300-node grid to a quarter of the fine grid's width: for n = 500 its first x
      // goes from -1875 to -781.25, against -3125. The extents below must be taken after this.
      meso.x(i, j) *= 0.25f * static_cast<float>(n) / 300.0f;
      meso.y(i, j) *= 0.25f * static_cast<float>(n) / 300.0f;
    }
  const float half = 12.5f * static_cast<float>(n / 2 - 1);
  Extents fe{fine.x(1, 1), fine.x(n, n), fine.y(1, 1), fine.y(n, n)};
  Extents me{meso.x(1, 1), meso.x(300, 300), meso.y(1, 1), meso.y(300, 300)};
  RunParameters p;
  // The keys are nodes + 1, hence the 999 x 999 arrays below.
  p.nig = p.njg = 1000;
  p.ibcs = 1;
  // 0.4 of the mean cell, so the zones stretch outward: for n = 500, 0.4 * 3735 / 999 is about
  // 1.5.
  p.cofx = p.cofy = 0.4f * 1.2f * half / 999.0f;
  // The corners lie at 0.6 * sqrt(2) = 0.85 of half from the origin, so the turned surface grid
  // stays inside the fine grid at any angle.
  p.xmin = p.ymin = -0.6f * half;
  p.xmax = p.ymax = 0.6f * half;
  p.alfalayer = 0.1f * half;
  Array2D<float> xg, yg, zg;
  xg.allocate(999, 999);
  yg.allocate(999, 999);
  zg.allocate(999, 999);
  build_stretched_grid(p, xg, yg);
  const Rotation rot = make_rotation(grid_angle(30.0f));
  std::ostringstream sink;
  Console console(sink);
  const CellLocator fine_locator(fine);
  const CellLocator meso_locator(meso);
  for (auto _ : state) {
    benchmark::DoNotOptimize(
        sample_terrain(p, rot, xg, yg, fine_locator, fe, &meso_locator, &me, console, zg).is_ok());
  }
  // The cast comes first, so the product with the 999 x 999 nodes is formed in 64 bits.
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()) * 999 * 999);
}
BENCHMARK(BM_SampleTerrain)->Arg(500)->Arg(2000)->Arg(4000)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
