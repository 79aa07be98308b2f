#pragma once
// A prepared run: the parameters, the surface grid and the terrain grids with their extents and
// cell locators, from which the surface for any rot is made. Kept from one case to the next, it
// keeps the terrain (and the grid) when the next case reads the same files in the same way.

#include <sys/types.h>

#include <cstdint>
#include <ctime>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "config/run_parameters.h"
#include "driver/working_arrays.h"
#include "grid/rotation.h"
#include "output/vtk_writer.h"
#include "support/console.h"
#include "support/status.h"
#include "terrain/busca.h"
#include "terrain/terrain_grid.h"

namespace surfgen {

// One terrain file as it stands: the same device and inode, size and modification time mean
// the same records.
struct FileIdentity {
  dev_t device = 0;
  ino_t inode = 0;
  off_t size = -1;
  std::timespec modified{};
  bool operator==(const FileIdentity& o) const {
    return device == o.device && inode == o.inode && size == o.size &&
           modified.tv_sec == o.modified.tv_sec && modified.tv_nsec == o.modified.tv_nsec;
  }
};

// What the terrain in memory was read from: the files and the keys that shape their reading
// (sizes, terrain mode, the centre they are shifted by, bit for bit).
struct TerrainSource {
  FileIdentity fine;
  FileIdentity meso;  // ibcs = 1 only
  std::int32_t nir = 0, njr = 0, nim = 0, njm = 0, ibcs = 0;
  std::uint32_t xcentre = 0, ycentre = 0;
  bool operator==(const TerrainSource&) const = default;
};

// What the surface grid in memory (xg, yg) was built from.
struct GridSource {
  std::int32_t nig = 0, njg = 0;
  std::uint32_t cofx = 0, cofy = 0, xmin = 0, xmax = 0, ymin = 0, ymax = 0;
  bool operator==(const GridSource&) const = default;
};

struct PreparedRun {
  RunParameters params;
  WorkingArrays arrays;
  Extents fine_extents;
  Extents meso_extents;  // ibcs = 1
  // Built once per terrain read, shared by every surface made over it (ibcs 0 and 1).
  std::unique_ptr<CellLocator> fine_locator;
  std::unique_ptr<CellLocator> meso_locator;

  // Kept between cases: whether the terrain and the grid in memory may serve the next one.
  bool terrain_kept = false;
  TerrainSource terrain_source;
  std::string fine_note_tail;  // a note on the grid's shape, after its file name
  std::string meso_note_tail;
  bool grid_kept = false;
  GridSource grid_source;
  // The threads the case runs on: those asked for, as many as the memory room leaves.
  int threads = 1;

  PreparedRun() = default;
  PreparedRun(const PreparedRun&) = delete;
  PreparedRun& operator=(const PreparedRun&) = delete;
};

// The report for a console that could not be written.
std::string console_failure(const Console& console);

// Shows the user where the run is; a console that can no longer be written ends the run
// (exit status 2).
Status flush_console(Console& console);

// Reads the parameters of the case in case_dir (with their echo), checks them, allocates what
// the run needs (run.threads: as many of threads as the memory room leaves) and reads both terrain
// files, the surface grid built meanwhile. When run already holds terrain read from the same files
// with the same keys, it is not read again: the console lines and notes are those of a reading. The
// notes of the terrain files go to notes. Console lines, failures and their order are those of a
// run that starts afresh.
Status prepare_run(const std::filesystem::path& case_dir, Console& console, int threads,
                   PreparedRun& run, std::vector<std::string>& notes);

// The surface of a prepared run turned by rot: the node positions checked, then the terrain
// sampled into zg. *missing_cells counts the nodes on cells with a missing height.
Status make_surface(PreparedRun& run, float rot, Console& console, int threads,
                    std::int64_t& missing_cells);

// The surface as the writer takes it, turned by rot.
Surface surface_of(const PreparedRun& run, float rot);

}  // namespace surfgen
