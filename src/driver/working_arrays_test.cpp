#include "driver/working_arrays.h"

#include <gtest/gtest.h>

#include "support/memory_room.h"

namespace surfgen {
namespace {

// Three float arrays for each grid the run holds: fine, surface (nig-1 x njg-1) and, with
// ibcs = 1 only, mesoscale ((nim-1) x (njm-1)).
TEST(WorkingArrays, CountEveryGridTheRunHolds) {
  RunParameters p;
  p.nir = 100;
  p.njr = 50;
  p.nig = 41;
  p.njg = 21;
  p.nim = 11;
  p.njm = 6;
  const std::uint64_t fine = 12 * 100 * 50, surface = 12 * 40 * 20, meso = 12 * 10 * 5;
  struct Case {
    int ibcs;
    std::uint64_t bytes;
  };
  for (const Case c :
       {Case{1, fine + surface + meso}, Case{0, fine + surface}, Case{2, fine + surface}}) {
    p.ibcs = c.ibcs;
    EXPECT_EQ(working_array_bytes(p), c.bytes) << "ibcs " << c.ibcs;
  }
  // Sizes past any memory saturate rather than wrap to a small count.
  p.ibcs = 1;
  p.nir = p.njr = p.nig = p.njg = p.nim = p.njm = INT32_MAX;
  EXPECT_EQ(working_array_bytes(p), kNoLimit);
}

}  // namespace
}  // namespace surfgen
