#pragma once
// The command line of surfgen-case.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support/status.h"

namespace surfgen::casegen {

// Grid bounds relative to the centre, in the order of the keys.
struct Bounds {
  float xmin = 0.0f, xmax = 0.0f, ymin = 0.0f, ymax = 0.0f;
};

struct CaseOptions {
  std::string dir;
  std::string dem;
  // The centre: longitude and latitude (WGS 84), or a position in the case frame.
  std::optional<double> lon, lat;
  std::optional<double> x, y;
  std::optional<float> half_width;  // --half-width M
  std::optional<Bounds> extent;     // --extent XMIN XMAX YMIN YMAX
  float rot = 270.0f;
  bool rot_given = false;
  std::optional<int> sectors;  // --sectors N: N cases, the first at rot (0 unless given)
  int ibcs = 1;
  std::optional<float> cell;            // --cell M
  std::optional<int> nig, njg;          // --nodes NIGxNJG
  std::optional<float> alfalayer;       // --alfalayer M
  std::optional<double> meso_res;       // --meso-res M
  std::optional<double> fine_res;       // --fine-res M
  std::string t_srs;                    // --t-srs FRAME ("utm", "local" or a frame)
  bool fill_nodata = false;             // --fill-nodata [DIST]
  std::optional<double> fill_distance;  // DIST
  bool force = false;
  bool help = false;
};

// The usage text printed by --help and named after a bad command line.
extern const char* const kCaseUsage;

// Parses the arguments after the program name; a bad command line fails with exit status 2
// and a report that says what is wrong.
Status parse_case_options(const std::vector<std::string_view>& args, CaseOptions& options);

}  // namespace surfgen::casegen
