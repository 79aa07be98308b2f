#include "grid/ratio_solver.h"

#include <cmath>

namespace surfgen {

void calc(float& f, float a, float L, std::int32_t n, float q, float& s) {
  f = a - L;
  if (n > 1) {
    // Sum term by term, each rounded, in increasing k. The early exits only leave a loop whose
    // remaining terms cannot change f any more, so the sum stays exact while a huge n stays cheap.
    const bool finite_a = std::isfinite(a);
    const bool terms_non_negative = a > 0.0f && finite_a && q >= 0.0f;
    const bool decaying = finite_a && q >= 0.0f && q < 1.0f;
    for (std::int32_t k = 1; k < n; ++k) {
      if (std::isnan(f)) break;
      if (terms_non_negative && f == INFINITY) break;
      float term = std::pow(q, static_cast<float>(k)) * a;
      float next = f + term;
      // q = 1: the same term every time, so a sum that stopped moving stays put.
      if (q == 1.0f && next == f) break;
      f = next;
      // q in [0, 1): once the power underflows to zero every later one does too.
      if (decaying && term == 0.0f) break;
    }
  }
  s = f >= 0.0f ? 1.0f : -1.0f;
}

namespace {

// Safety net only: the float interval [0, 2] stalls long before this.
constexpr int kMaxBisections = 1000;

bool better(float rel, float best) {
  if (std::isnan(rel)) return false;
  return std::isnan(best) || rel < best;
}

}  // namespace

RatioSolution solve_ratio(float a, std::int32_t n, float L) {
  const float tol = 1e-5f;
  float lo = 0.0f;
  float hi = 2.0f;
  RatioSolution best;
  bool have_best = false;
  for (int it = 0; it < kMaxBisections; ++it) {
    float mid = (lo + hi) * 0.5f;
    float f_lo, s_lo, f_mid, s_mid;
    calc(f_lo, a, L, n, lo, s_lo);
    calc(f_mid, a, L, n, mid, s_mid);
    float rel = std::fabs(f_mid / L);
    if (rel <= tol) {
      return RatioSolution{mid, rel, true};
    }
    if (!have_best || better(rel, best.relative_residual)) {
      best = RatioSolution{mid, rel, false};
      have_best = true;
    }
    // Adjacent floats: no further step can change lo or hi.
    if (mid == lo || mid == hi) break;
    if (s_mid == s_lo) {
      lo = mid;
    } else {
      hi = mid;
    }
  }
  return best;
}

void calcf(float& q, float a, std::int32_t n, float L) { q = solve_ratio(a, n, L).q; }

}  // namespace surfgen
