#include "driver/working_arrays.h"

#include <cstdint>

#include "support/memory_room.h"

namespace surfgen {

namespace {

// Bytes of an ni x nj array of floats (an extent <= 0 gives none), added to total; saturates.
void add_array(std::uint64_t& total, std::int32_t ni, std::int32_t nj) {
  if (ni <= 0 || nj <= 0) return;
  const std::uint64_t count = std::uint64_t(ni) * std::uint64_t(nj);
  const std::uint64_t bytes = count > kNoLimit / sizeof(float) ? kNoLimit : count * sizeof(float);
  total = bytes > kNoLimit - total ? kNoLimit : total + bytes;
}

}  // namespace

std::uint64_t working_array_bytes(const RunParameters& params) {
  std::uint64_t total = 0;
  for (int k = 0; k < 3; ++k) add_array(total, params.nir, params.njr);
  for (int k = 0; k < 3; ++k) add_array(total, params.nig - 1, params.njg - 1);
  if (params.ibcs == 1) {
    for (int k = 0; k < 3; ++k) add_array(total, params.nim - 1, params.njm - 1);
  }
  return total;
}

Status allocate_working_arrays(const RunParameters& params, int& threads, WorkingArrays& arrays) {
  // Their pages are touched only later: arrays that cannot fit beside what a thread needs are
  // refused now, before a memory cgroup would end the process for them.
  if (Status s = fit_threads_in_room(working_array_bytes(params), threads); !s.is_ok()) return s;
  const std::int32_t ni = params.nig - 1;
  const std::int32_t nj = params.njg - 1;
  Array2D<float>* order[] = {&arrays.fine.x, &arrays.fine.y, &arrays.fine.z,
                             &arrays.xg,     &arrays.yg,     &arrays.zg,
                             &arrays.meso.x, &arrays.meso.y, &arrays.meso.z};
  const int count = params.ibcs == 1 ? 9 : 6;
  for (int k = 0; k < count; ++k) {
    bool ok;
    if (k < 3) {
      ok = order[k]->allocate(params.nir, params.njr);
    } else if (k < 6) {
      ok = order[k]->allocate(ni, nj);
    } else {
      ok = order[k]->allocate(params.nim - 1, params.njm - 1);
    }
    if (!ok) {
      return allocation_refused();
    }
  }
  return Status::ok();
}

Status allocate_surface_arrays(const RunParameters& params, int& threads, WorkingArrays& arrays) {
  for (Array2D<float>* a : {&arrays.xg, &arrays.yg, &arrays.zg}) a->allocate(0, 0);
  std::uint64_t bytes = 0;
  for (int k = 0; k < 3; ++k) add_array(bytes, params.nig - 1, params.njg - 1);
  if (Status s = fit_threads_in_room(bytes, threads); !s.is_ok()) return s;
  for (Array2D<float>* a : {&arrays.xg, &arrays.yg, &arrays.zg}) {
    if (!a->allocate(params.nig - 1, params.njg - 1)) return allocation_refused();
  }
  return Status::ok();
}

}  // namespace surfgen
