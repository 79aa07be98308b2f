#pragma once
// Where the central cell and the two stretched zones of one grid direction fall. Both the
// parameter check and the construction take i0, n and L from here, so the check solves
// exactly the zones that are later built.

#include <cstdint>

namespace surfgen {

// Index of the node below the central cell: int(((0 - lo) * float(N)) / (hi - lo)). The
// quotient is kept so that a rejection can show it.
struct CentralIndex {
  float share = 0.0f;      // the quotient before truncation
  bool converted = false;  // false: NaN or outside the int32 range, i0 is meaningless
  std::int32_t i0 = 0;
  bool inside = false;  // 1 <= i0 and i0 + 1 <= N
};

// Computes the central index of a direction with N nodes and bounds lo, hi.
CentralIndex central_index(std::int32_t N, float lo, float hi);

// A stretched zone: its cell count n and length L, valid only when it has free nodes.
struct Zone {
  bool has_free_nodes = false;
  std::int32_t n = 0;
  float L = 0.0f;
};

// Zone from the central node i0 + 1 (at 0.5 * a + 0) out to the node N (at hi).
Zone upper_zone(std::int32_t N, std::int32_t i0, float a, float hi);

// Zone from the node 1 (at lo) in to the central node i0 (at 0 - 0.5 * a).
Zone lower_zone(std::int32_t i0, float a, float lo);

// Node coordinates of the central cell, as stored.
inline float central_low(float a) { return 0.0f - 0.5f * a; }
inline float central_high(float a) { return 0.5f * a + 0.0f; }

}  // namespace surfgen
