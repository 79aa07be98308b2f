#include "driver/prepared_run.h"

#include <sys/stat.h>

#include <bit>
#include <cstring>
#include <optional>

#include "grid/grid_check.h"
#include "grid/position_check.h"
#include "grid/stretched_grid.h"
#include "output/temporary_files.h"
#include "support/memory_room.h"
#include "support/parallel.h"
#include "support/timeline.h"
#include "terrain/node_records.h"
#include "terrain/sample_terrain.h"
#include "terrain/terrain_reader.h"

namespace surfgen {
namespace {

std::uint32_t bits(float v) { return std::bit_cast<std::uint32_t>(v); }

// The file as it stands now; false when it cannot be looked at (it is then read, and the
// reading reports what is wrong).
bool identify(const std::filesystem::path& path, FileIdentity& id) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  id = FileIdentity{st.st_dev, st.st_ino, st.st_size, st.st_mtim};
  return true;
}

bool terrain_source(const std::filesystem::path& case_dir, const RunParameters& p,
                    TerrainSource& source) {
  source = TerrainSource{};
  source.nir = p.nir;
  source.njr = p.njr;
  source.ibcs = p.ibcs;
  source.xcentre = bits(p.xcentre);
  source.ycentre = bits(p.ycentre);
  if (!identify(case_dir / kFineTerrainFile, source.fine)) return false;
  if (p.ibcs != 1) return true;
  source.nim = p.nim;
  source.njm = p.njm;
  return identify(case_dir / kMesoTerrainFile, source.meso);
}

GridSource grid_source(const RunParameters& p) {
  return GridSource{p.nig,        p.njg,        bits(p.cofx), bits(p.cofy),
                    bits(p.xmin), bits(p.xmax), bits(p.ymin), bits(p.ymax)};
}

// A note of a grid's shape, kept apart from the file name it starts with.
std::string note_tail(const std::string& note, const std::string& file) {
  return note.empty() ? std::string() : note.substr(file.size());
}

// The terrain kept from an earlier case, shown as a reading of the files of this one.
Status announce_kept_terrain(const std::filesystem::path& case_dir, PreparedRun& run,
                             Console& console, std::vector<std::string>& notes) {
  run.arrays.fine.file = terrain_report_name(case_dir, kFineTerrainFile);
  announce_terrain_reading(console, false);
  if (!run.fine_note_tail.empty()) notes.push_back(run.arrays.fine.file + run.fine_note_tail);
  if (Status s = flush_console(console); !s.is_ok()) return s;
  if (run.params.ibcs != 1) return Status::ok();
  run.arrays.meso.file = terrain_report_name(case_dir, kMesoTerrainFile);
  announce_terrain_reading(console, true);
  if (!run.meso_note_tail.empty()) notes.push_back(run.arrays.meso.file + run.meso_note_tail);
  return flush_console(console);
}

Status read_terrain(const std::filesystem::path& case_dir, PreparedRun& run, Console& console,
                    int threads, std::vector<std::string>& notes) {
  const RunParameters& params = run.params;
  std::string fine_note;
  if (Status s = load_topography(case_dir, params, console, run.arrays.fine, run.fine_extents,
                                 threads, &fine_note);
      !s.is_ok()) {
    return s;
  }
  if (!fine_note.empty()) notes.push_back(fine_note);
  run.fine_note_tail = note_tail(fine_note, run.arrays.fine.file);
  if (Status s = flush_console(console); !s.is_ok()) return s;
  if (params.ibcs == 1) {
    timeline_mark("read mesoscale grid");
    std::string meso_note;
    if (Status s = load_mesoscale(case_dir, params, console, run.arrays.meso, run.meso_extents,
                                  threads, &meso_note);
        !s.is_ok()) {
      return s;
    }
    if (!meso_note.empty()) notes.push_back(meso_note);
    run.meso_note_tail = note_tail(meso_note, run.arrays.meso.file);
    if (Status s = flush_console(console); !s.is_ok()) return s;
  }
  // Found once per terrain, for every surface sampled over it.
  timeline_mark("indexing");
  run.fine_locator = std::make_unique<CellLocator>(run.arrays.fine, threads);
  if (params.ibcs == 1) run.meso_locator = std::make_unique<CellLocator>(run.arrays.meso, threads);
  return Status::ok();
}

}  // namespace

std::string console_failure(const Console& console) {
  return std::string("standard output: write failed: ") +
         (console.error() != 0 ? std::strerror(console.error()) : "stream error");
}

Status flush_console(Console& console) {
  if (console.flush()) return Status::ok();
  return Status::fail(kExitIo, console_failure(console));
}

Status prepare_run(const std::filesystem::path& case_dir, Console& console, int threads,
                   PreparedRun& run, std::vector<std::string>& notes) {
  RunParameters& params = run.params;
  if (Status s = read_run_parameters(case_dir, console, params); !s.is_ok()) return s;
  if (Status s = flush_console(console); !s.is_ok()) return s;
  if (Status s = check_grid_parameters(params, console); !s.is_ok()) return s;

  TerrainSource source;
  const bool known = terrain_source(case_dir, params, source);
  const bool keep_terrain = run.terrain_kept && known && source == run.terrain_source;
  const GridSource grid = grid_source(params);
  if (keep_terrain) {
    // All three, as an allocation refused half way leaves some of them empty.
    bool same_shape = true;
    for (const Array2D<float>* a : {&run.arrays.xg, &run.arrays.yg, &run.arrays.zg}) {
      same_shape = same_shape && a->ni() == params.nig - 1 && a->nj() == params.njg - 1;
    }
    if (!same_shape) {
      run.grid_kept = false;
      if (Status s = allocate_surface_arrays(params, threads, run.arrays); !s.is_ok()) return s;
    } else if (Status s = fit_threads_in_room(0, threads); !s.is_ok()) {
      return s;
    }
    run.grid_kept = run.grid_kept && grid == run.grid_source;
  } else {
    run.terrain_kept = false;
    run.grid_kept = false;
    run.fine_locator.reset();
    run.meso_locator.reset();
    run.arrays = WorkingArrays{};
    if (Status s = allocate_working_arrays(params, threads, run.arrays); !s.is_ok()) return s;
  }
  run.threads = threads;

  // The surface grid needs nothing the terrain files give: with threads to spare it is built
  // while they are read (its first touch of xg and yg costs as much as building it). A failure
  // there (only memory refused) is taken up where a one-thread run would build it.
  std::optional<BackgroundWork> grid_builder;
  if (!run.grid_kept && threads > 1 && !keep_terrain) {
    grid_builder.emplace([&] { build_stretched_grid(params, run.arrays.xg, run.arrays.yg); });
  }

  timeline_mark("read fine grid");
  remove_stale_temporaries(case_dir / "topography", {"roug.dat", "topo.wrf"});  // ended imports
  if (keep_terrain) {
    if (Status s = announce_kept_terrain(case_dir, run, console, notes); !s.is_ok()) return s;
  } else {
    const Status s = read_terrain(case_dir, run, console, threads, notes);
    release_reader_buffers(threads);  // kept from the fine grid's read to the mesoscale one's
    if (!s.is_ok()) return s;
    run.terrain_kept = known;
    run.terrain_source = source;
  }

  timeline_mark("surface grid");
  if (grid_builder) {
    grid_builder->join();
  } else if (!run.grid_kept) {
    build_stretched_grid(params, run.arrays.xg, run.arrays.yg);
  }
  run.grid_kept = true;
  run.grid_source = grid;
  return Status::ok();
}

Status make_surface(PreparedRun& run, float rot, Console& console, int threads,
                    std::int64_t& missing_cells) {
  const RunParameters& params = run.params;
  WorkingArrays& a = run.arrays;
  const Rotation rotation = make_rotation(grid_angle(rot));
  // Positions beyond single precision would reach the files as Infinity.
  if (Status s = check_node_positions(a.xg, a.yg, rotation, params.xcentre, params.ycentre, console,
                                      threads);
      !s.is_ok()) {
    return s;
  }
  const bool blended = params.ibcs == 1;
  return sample_terrain(params, rotation, a.xg, a.yg, *run.fine_locator, run.fine_extents,
                        blended ? run.meso_locator.get() : nullptr,
                        blended ? &run.meso_extents : nullptr, console, a.zg, threads,
                        &missing_cells);
}

Surface surface_of(const PreparedRun& run, float rot) {
  const WorkingArrays& a = run.arrays;
  return Surface{
      a.xg, a.yg, a.zg, make_rotation(grid_angle(rot)), run.params.xcentre, run.params.ycentre};
}

}  // namespace surfgen
