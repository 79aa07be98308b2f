#pragma once
// surfgen-import from the command line to the exit status, and the import of one terrain
// grid into a case, which other programs call directly.

#include <filesystem>
#include <functional>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "import/config_update.h"
#include "import/footprint.h"
#include "import/import_options.h"
#include "import/raster_import.h"
#include "output/file_commit.h"
#include "support/status.h"

namespace surfgen::import {

// What an import did, for its summary.
struct ImportSummary {
  RasterReport report;
  std::filesystem::path target;    // the terrain file written
  std::vector<KeyValue> keys;      // nir/njr (meso: nim/njm) for the grid written
  std::vector<std::string> notes;  // what --update-config did to preproc.cfg
  std::int64_t ni = 0, nj = 0;
  double xfirst = 0, xlast = 0, yfirst = 0, ylast = 0;  // outermost node positions as written
  std::int64_t missing = 0;                             // heights written as -999.0
};

// Imports options.raster into the case folder options.case_dir over footprint (see
// import_raster): the new topography/roug.dat (fine) or topo.wrf (meso) and, with
// options.update_config, preproc.cfg with the keys set, each written in full as a pending file
// of files, for the caller to commit together with whatever else it adds. All that can be
// refused is checked before. The files are for options.case_dir, whose topography/ is made at
// once, or, when into is given, for the case folder into, whose topography/ the commit makes
// (options.case_dir is then only read: a frame the case records there). Stale temporaries of
// imports that no longer run are removed first. progress gets what is being done and the fraction
// done. Failures come back as reports without the program's name: exit status 1 when memory is
// refused (the report surfgen gives), 2 for everything else.
Status import_terrain(const ImportOptions& options, const std::optional<Footprint>& footprint,
                      ImportSummary& summary, FileCommit& files,
                      const std::filesystem::path& into = {},
                      const std::function<void(const std::string&, double)>& progress = {});

// Runs the importer on args (without the program name): the preproc.cfg lines on out, the
// progress, summary and any failure report on err, each line beginning "surfgen-import: ".
// Returns the exit status: 0 with every file new; 1 when memory was refused; 2 on any other
// failure, every file as it was (also when the keys cannot be printed). Commits cut off in the
// case are put back first.
int run_import(const std::vector<std::string_view>& args, std::ostream& out, std::ostream& err);

}  // namespace surfgen::import
