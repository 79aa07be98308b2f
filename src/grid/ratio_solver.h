#pragma once
// Growth ratio of a geometrically stretched zone: a * (1 + q + ... + q^(n-1)) = L.

#include <cstdint>

namespace surfgen {

// Residual f = a * (1 + q + ... + q^(n-1)) - L, each term rounded and added in turn, and its
// sign s (+1 for zero of either sign, -1 for not-a-number).
void calc(float& f, float a, float L, std::int32_t n, float q, float& s);

struct RatioSolution {
  float q = 1.0f;                  // the midpoint returned
  float relative_residual = 0.0f;  // |f(q) / L|
  bool converged = false;          // false: the bisection stalled, q is the best midpoint seen
};

// Bisection on [0, 2] to |f_mid / L| <= 1e-5; stops when the state can no longer change and
// then gives the midpoint with the smallest relative residual (the earliest on ties).
RatioSolution solve_ratio(float a, std::int32_t n, float L);

// The same ratio through an output argument.
void calcf(float& q, float a, std::int32_t n, float L);

}  // namespace surfgen
