// One-off proof that vtk_real_field_fast writes the same 20 bytes as vtk_real_field_reference
// (std::to_chars, scientific, precision 6) for every one of the 2^32 float bit patterns.
// Build in release: cmake --build <dir> --target surfgen_vtk_field_check; run without arguments.

#include <atomic>
#include <bit>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <thread>
#include <vector>

#include "output/vtk_field.h"
#include "support/number_format.h"

int main() {
  unsigned threads = std::thread::hardware_concurrency();
  if (threads == 0) threads = 4;
  constexpr std::uint64_t kAll = std::uint64_t{1} << 32;
  std::atomic<std::uint64_t> mismatches{0};
  std::atomic<std::uint64_t> first_bad{kAll};
  std::vector<std::thread> pool;
  for (unsigned t = 0; t < threads; ++t) {
    pool.emplace_back([&, t] {
      char fast[20];
      char exact[20];
      for (std::uint64_t b = t; b < kAll; b += threads) {
        float v = std::bit_cast<float>(static_cast<std::uint32_t>(b));
        surfgen::vtk_real_field_fast(fast, v);
        surfgen::vtk_real_field_reference(exact, v);
        if (std::memcmp(fast, exact, 20) != 0) {
          if (mismatches.fetch_add(1) == 0) first_bad = b;
        }
      }
    });
  }
  for (auto& th : pool) th.join();
  if (mismatches != 0) {
    std::printf("%llu mismatches, first at bit pattern 0x%08llx\n",
                static_cast<unsigned long long>(mismatches.load()),
                static_cast<unsigned long long>(first_bad.load()));
    return 1;
  }
  std::printf("all 4294967296 bit patterns identical (%u threads)\n", threads);
  return 0;
}
