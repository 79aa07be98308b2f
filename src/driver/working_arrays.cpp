#include "driver/working_arrays.h"

namespace surfgen {

Status allocate_working_arrays(const RunParameters& params, WorkingArrays& arrays) {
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
      return Status::fail(kExitStopped, kOutOfMemoryReport);
    }
  }
  return Status::ok();
}

}  // namespace surfgen
