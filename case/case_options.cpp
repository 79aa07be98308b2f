/*
 * Turns the words after the program name into a CaseOptions and holds the usage text that
 * describes them. A single pass from left to right matches each word against the option names,
 * checks values as they are read and returns at the first bad one. Rules that span several options
 * wait until the pass has ended, because options may come in any order. Limits that depend on the
 * raster or the grid are left to plan_case.
 */
#include "case/case_options.h"

#include "case/sector_set.h"
#include "support/number_reader.h"

namespace surfgen::casegen {

// The defaults quoted here are worked out in choose_grid and preferred_meso, so a change there
// must be repeated in this text. For a half-width of 3000 they give a default cell of at most 375
// unless single precision needs more, and a blending layer of 600.
const char* const kCaseUsage =
    "usage: surfgen-case DIR --dem RASTER --centre LON LAT --half-width M [options]\n"
    "  makes the case directory DIR (korvel.cfg, preproc.cfg, topography/, tecplot/) for a\n"
    "  surface grid around a place, with its terrain imported from RASTER\n"
    "  --centre LON LAT       the case centre in longitude and latitude (WGS 84)\n"
    "  --centre-xy X Y        or in the case frame (a projected RASTER's own, or --t-srs)\n"
    "  --half-width M         the grid reaches M metres from the centre each way\n"
    "  --extent XMIN XMAX YMIN YMAX   or these bounds from the centre, in metres\n"
    "  --rot DEG              grid direction, clockwise from north (default 270: i east)\n"
    "  --sectors N            N cases in DIR, one per direction DEG + k * 360 / N (DEG from\n"
    "                         --rot, default 0), named rotDDD, sharing one terrain\n"
    "  --ibcs 1|0             1 (default) blends fine and mesoscale terrain, 0 fine only\n"
    "  --cell M               central cell width (default: the raster's cell in the frame,\n"
    "                         at most the shorter half-width / 8, at least the half-width\n"
    "                         / 200 and the least cell single precision resolves there)\n"
    "  --nodes NIGxNJG        grid keys (default: the fewest nodes whose cells grow by at\n"
    "                         most 1.1 from one to the next)\n"
    "  --alfalayer M          blending layer width (default: a fifth of the shorter\n"
    "                         half-width)\n"
    "  --meso-res M           mesoscale node spacing (default: ten central cells, at most a\n"
    "                         fifth of the shorter half-width, no finer than the raster's\n"
    "                         cells; finer near the raster's edge where that fits)\n"
    "  --fine-res M           fine node spacing of a warped raster (default: a quarter of\n"
    "                         the raster's cell, at most 10^7 nodes)\n"
    "  --t-srs FRAME          the case frame (EPSG:NNNN, PROJ, WKT; utm: the UTM zone of the\n"
    "                         centre; local: a transverse Mercator frame on WGS 84 with its\n"
    "                         origin at the centre; default: utm, or a projected RASTER's\n"
    "                         own frame)\n"
    "  --fill-nodata [DIST]   fill voids in the raster first (within DIST metres)\n"
    "  --force                write into a DIR that is not empty\n"
    "  -h, --help             this text\n"
    "  then run: surfgen DIR, and surfgen-view DIR for a picture\n";

namespace {

// Adds the help hint to every refusal, so the messages passed in end without one.
Status bad(const std::string& what) {
  return Status::fail(kExitIo, what + " (see surfgen-case --help)");
}

bool to_count(std::string_view text, int& value) { return parse_whole(text, value); }

// "41x35" with both counts at least 3 (the least grid surfgen takes).
bool to_nodes(std::string_view text, int& a, int& b) {
  // The npos test must come first: npos + 1 wraps to 0, so a plain "41" would otherwise be read
  // twice and pass as 41x41. The split is at the first x, which leaves "35x" as the second count
  // of "41x35x". A refused text may already have set a, so the caller passes locals.
  const std::size_t x = text.find('x');
  return x != std::string_view::npos && to_count(text.substr(0, x), a) &&
         to_count(text.substr(x + 1), b) && a >= 3 && b >= 3;
}

}  // namespace

// Writes into o as it goes and resets nothing, so o should come in freshly constructed. After a
// failure it still holds the options read before the bad one. A second --half-width replaces the
// first.
Status parse_case_options(const std::vector<std::string_view>& args, CaseOptions& o) {
  std::vector<std::string_view> positional;
  for (std::size_t k = 0; k < args.size(); ++k) {
    const std::string_view a = args[k];
    // The values an option takes; false when the line ends before them.
    std::vector<std::string_view> v;
    // Words are taken whatever they look like, which lets negative numbers through as values. With
    // six words and --centre at k = 3, take(2) copies words 4 and 5 and leaves k at 5, so the
    // loop's own step ends the pass. When it fails, v stays empty, so callers must test it before
    // they read v.
    auto take = [&](std::size_t n) {
      if (k + n >= args.size()) return false;
      for (std::size_t m = 1; m <= n; ++m) v.push_back(args[k + m]);
      k += n;
      return true;
    };
    if (a == "-h" || a == "--help") {
      o.help = true;
    } else if (a == "--dem") {
      if (!take(1) || v[0].empty()) return bad("--dem needs a raster");
      o.dem = v[0];
    } else if (a == "--centre") {
      double lon = 0.0, lat = 0.0;
      if (!take(2) || !parse_finite(v[0], lon) || !parse_finite(v[1], lat))
        return bad("--centre needs a longitude and a latitude in degrees");
      // The poles are refused but both ends of the longitude range are allowed. Written as a
      // negated range, the test would also refuse a NaN.
      if (!(lon >= -180.0 && lon <= 180.0 && lat > -90.0 && lat < 90.0))
        return bad("--centre: longitude from -180 to 180 and latitude between -90 and 90");
      // Both halves of the centre are set together, so the check after the loop needs to look at
      // lon alone.
      o.lon = lon;
      o.lat = lat;
    } else if (a == "--centre-xy") {
      double x = 0.0, y = 0.0;
      if (!take(2) || !parse_finite(v[0], x) || !parse_finite(v[1], y))
        return bad("--centre-xy needs two numbers, X and Y in the case frame");
      o.x = x;
      o.y = y;
    } else if (a == "--half-width") {
      float m = 0.0f;
      if (!take(1) || !parse_finite(v[0], m) || !(m > 0.0f))
        return bad("--half-width needs a distance above 0");
      o.half_width = m;
    } else if (a == "--extent") {
      Bounds b;
      if (!take(4) || !parse_finite(v[0], b.xmin) || !parse_finite(v[1], b.xmax) ||
          !parse_finite(v[2], b.ymin) || !parse_finite(v[3], b.ymax))
        return bad("--extent needs four numbers: XMIN XMAX YMIN YMAX");
      // choose_grid takes the least distance from the centre to a side as the shorter half-width,
      // and these strict signs keep it above 0. Bounds of -100 200 -300 400 give 100.
      if (!(b.xmin < 0.0f && 0.0f < b.xmax && b.ymin < 0.0f && 0.0f < b.ymax))
        return bad("--extent: the centre must lie inside, XMIN < 0 < XMAX and YMIN < 0 < YMAX");
      o.extent = b;
    } else if (a == "--rot") {
      if (!take(1) || !parse_finite(v[0], o.rot)) return bad("--rot needs a direction in degrees");
      // rot has a default of its own, so its value cannot tell whether --rot was given; the sector
      // default below needs to know.
      o.rot_given = true;
    } else if (a == "--sectors") {
      int n = 0;
      if (!take(1) || !to_count(v[0], n) || n < 1 || n > kMostSectors)
        return bad("--sectors needs a count of directions from 1 to " +
                   std::to_string(kMostSectors));
      o.sectors = n;
    } else if (a == "--ibcs") {
      if (!take(1) || (v[0] != "1" && v[0] != "0")) return bad("--ibcs needs 1 or 0");
      o.ibcs = v[0] == "1" ? 1 : 0;
    } else if (a == "--cell") {
      float m = 0.0f;
      if (!take(1) || !parse_finite(v[0], m) || !(m > 0.0f))
        return bad("--cell needs a width above 0");
      o.cell = m;
    } else if (a == "--nodes") {
      int ni = 0, nj = 0;
      if (!take(1) || !to_nodes(v[0], ni, nj))
        return bad("--nodes needs NIGxNJG, each at least 3, such as 41x35");
      // Set as a pair: choose_grid tests only nig before it reads both.
      o.nig = ni;
      o.njg = nj;
    } else if (a == "--alfalayer") {
      float m = 0.0f;
      // Zero is accepted here, unlike the other widths. The upper limit depends on the grid's
      // size, so choose_grid checks it, and only for a blended case.
      if (!take(1) || !parse_finite(v[0], m) || !(m >= 0.0f))
        return bad("--alfalayer needs a width of 0 or more");
      o.alfalayer = m;
    } else if (a == "--meso-res") {
      double m = 0.0;
      if (!take(1) || !parse_finite(v[0], m) || !(m > 0.0))
        return bad("--meso-res needs a spacing above 0");
      o.meso_res = m;
    } else if (a == "--fine-res") {
      double m = 0.0;
      if (!take(1) || !parse_finite(v[0], m) || !(m > 0.0))
        return bad("--fine-res needs a spacing above 0");
      o.fine_res = m;
    } else if (a == "--t-srs") {
      if (!take(1) || v[0].empty()) return bad("--t-srs needs a frame");
      o.t_srs = v[0];
    } else if (a == "--fill-nodata") {
      o.fill_nodata = true;
      double d = 0.0;
      // The distance is optional, so the next word is looked at before it is consumed. A word that
      // is not a number stays for the next turn of the loop, while a negative number counts as a
      // distance and is refused.
      if (k + 1 < args.size() && parse_finite(args[k + 1], d)) {
        if (!(d > 0.0)) return bad("--fill-nodata needs a distance above 0");
        o.fill_distance = d;
        ++k;
      }
    } else if (a == "--force") {
      o.force = true;
    } else if (a.size() > 1 && a[0] == '-') {
      // A lone "-" or an empty word does not get here and counts as positional; the size test also
      // keeps a[0] from being read on an empty view.
      return bad("unknown option '" + std::string(a) + "'");
    } else {
      positional.push_back(a);
    }
  }
  // Help waives the required options only: a malformed option anywhere on the line has already
  // returned its refusal.
  if (o.help) return Status::ok();
  if (positional.size() != 1) return bad("expected one case directory DIR");
  o.dir = positional[0];
  if (o.dem.empty()) return bad("--dem RASTER is needed");
  // Equal answers mean that both forms were given or neither was, and one message serves both
  // cases.
  if (o.lon.has_value() == o.x.has_value())
    return bad("give the centre once: --centre LON LAT or --centre-xy X Y");
  if (o.half_width.has_value() == o.extent.has_value())
    return bad("give the grid's size once: --half-width M or --extent XMIN XMAX YMIN YMAX");
  // Done after the loop so that --rot counts even when it follows --sectors. Without --rot the
  // single-case default of 270 would otherwise remain.
  if (o.sectors && !o.rot_given) o.rot = 0.0f;  // the first sector faces north
  return Status::ok();
}

}  // namespace surfgen::casegen
