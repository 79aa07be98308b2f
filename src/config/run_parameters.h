#pragma once
// The run parameters: read once from korvel.cfg and preproc.cfg, then only read.

#include <cstdint>
#include <filesystem>

#include "support/console.h"
#include "support/status.h"

namespace surfgen {

struct RunParameters {
  // korvel.cfg
  std::int32_t nig = 0;
  std::int32_t njg = 0;
  std::int32_t ibcs = 0;
  // preproc.cfg
  std::int32_t nim = 0;  // ibcs = 1 only
  std::int32_t njm = 0;  // ibcs = 1 only
  std::int32_t nir = 0;
  std::int32_t njr = 0;
  float cofx = 0.0f;
  float cofy = 0.0f;
  float xmin = 0.0f;
  float xmax = 0.0f;
  float ymin = 0.0f;
  float ymax = 0.0f;
  float alfalayer = 0.0f;
  float rot = 0.0f;
  float xcentre = 0.0f;
  float ycentre = 0.0f;
  float xcentrem = 0.0f;  // ibcs = 1 only; shown in the echo, used nowhere else
  float ycentrem = 0.0f;  // ibcs = 1 only
};

// Reads korvel.cfg and preproc.cfg in case_dir, looks up the keys of the terrain mode in
// their order and writes the lookup lines, the parameter echo and its empty line on console.
// A key that is not found (after its stop message) or an integer out of range fails with
// exit status 1 and an empty report; a file that cannot be opened or a number that cannot be
// read fails with exit status 2 and a report for the error stream.
Status read_run_parameters(const std::filesystem::path& case_dir, Console& console,
                           RunParameters& params);

}  // namespace surfgen
