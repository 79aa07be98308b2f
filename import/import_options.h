#pragma once
// The command line of surfgen-import.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support/status.h"

namespace surfgen::import {

enum class GridKind { fine, meso };

struct Window {
  double xmin = 0.0, ymin = 0.0, xmax = 0.0, ymax = 0.0;
};

struct ImportOptions {
  GridKind kind = GridKind::fine;
  std::string raster;          // anything GDAL opens, subdataset names included
  std::string case_dir = ".";  // -C DIR
  int band = 1;                // --band N
  std::string t_srs;           // --t-srs SRS; "utm" picks the zone of the case centre
  std::string resampling = "bilinear";
  std::optional<double> margin;         // --margin M (units of the case frame)
  std::optional<Window> window;         // --window XMIN YMIN XMAX YMAX
  std::optional<double> res_x, res_y;   // --res DX [DY]
  bool fill_nodata = false;             // --fill-nodata [DIST]
  std::optional<double> fill_distance;  // DIST, in units of the case frame
  bool units_ok = false;                // --units-ok: a frame not in metres is taken as it is
  bool allow_partial = false;
  bool update_config = false;
  bool help = false;
};

// The usage text printed by --help and after a bad command line.
extern const char* const kUsage;

// Parses the arguments after the program name; a bad command line fails with exit status 2
// and a report that says what is wrong.
Status parse_options(const std::vector<std::string_view>& args, ImportOptions& options);

}  // namespace surfgen::import
