/*
 * Turns the argument list into ImportOptions in one pass from left to right, checking each
 * option's values as they are met and stopping at the first bad one. Arguments that are not
 * options are collected on the way and judged only after the loop, so the grid kind and the raster
 * may stand before, between or after the options. Nothing here touches the file system.
 */
#include "import/import_options.h"

#include "support/number_reader.h"

namespace surfgen::import {

// The option names are spelled again in parse_options, so a change to one must be made in both.
const char* const kUsage =
    "usage: surfgen-import fine|meso RASTER [options]\n"
    "  writes topography/roug.dat (fine) or topography/topo.wrf (meso) of a case directory\n"
    "  -C DIR               the case directory (default: the current directory)\n"
    "  --band N             the raster band to read (default 1)\n"
    "  --t-srs SRS          warp into this projected frame (EPSG:32633, a PROJ string, WKT,\n"
    "                       or utm for the UTM zone of the case centre; default: the frame\n"
    "                       the case records in frame.wkt, else the raster's own)\n"
    "  --resampling M       bilinear (default), cubic, near or average\n"
    "  --margin M           added around the case's footprint (default: two raster cells;\n"
    "                       meso: a tenth of the footprint)\n"
    "  --window XMIN YMIN XMAX YMAX   the extent in the case frame, instead of the footprint\n"
    "                       (within the raster's outer edges; nodes at the cell centres)\n"
    "  --res DX [DY]        node spacing (default: the raster's own; a warped fine grid\n"
    "                       a quarter of the raster's cell, at most 10^7 nodes)\n"
    "                       (--margin, --window and --res are in the units of the case frame:\n"
    "                       metres, unless --units-ok lets a frame in other units pass)\n"
    "  --fill-nodata [DIST] fill voids in the raster from the cells around them (inverse\n"
    "                       distance, at most DIST away; default four raster cells) first\n"
    "  --units-ok           accept a case frame whose unit is not the metre (feet, US feet)\n"
    "  --allow-partial      write what the raster covers when it falls short of the footprint\n"
    "                       or holds no data over it\n"
    "  --update-config      set nir/njr (meso: nim/njm) in preproc.cfg\n";

namespace {

Status bad(std::string what) {
  return Status::fail(kExitIo, what + " (see surfgen-import --help)");
}

bool to_int(std::string_view text, int& value) { return parse_whole(text, value); }

}  // namespace

// Values go straight into o as they are accepted, so after a failure o may be partly filled and
// should not be used.
Status parse_options(const std::vector<std::string_view>& args, ImportOptions& o) {
  std::vector<std::string_view> positional;
  for (std::size_t k = 0; k < args.size(); ++k) {
    const std::string_view a = args[k];
    // The values an option takes; false when the line ends before them.
    auto take = [&](std::size_t n, std::vector<std::string_view>& out) {
      // With 5 arguments and k = 3, one value fits (4 < 5) but two do not. On success k ends on
      // the last value taken and the loop's ++k steps past it. Values are taken whatever they
      // begin with, which lets negative coordinates through.
      if (k + n >= args.size()) return false;
      for (std::size_t m = 1; m <= n; ++m) out.push_back(args[k + m]);
      k += n;
      return true;
    };
    std::vector<std::string_view> v;
    if (a == "-h" || a == "--help") {
      o.help = true;
    } else if (a == "-C") {
      if (!take(1, v)) return bad("-C needs a directory");
      o.case_dir = v[0];
    } else if (a == "--band") {
      // The order of the tests matters: v[0] exists only once take has succeeded.
      if (!take(1, v) || !to_int(v[0], o.band) || o.band < 1)
        return bad("--band needs a band number from 1");
    } else if (a == "--t-srs") {
      // An empty frame is refused because an empty t_srs is also the state of an option that was
      // not given.
      if (!take(1, v) || v[0].empty()) return bad("--t-srs needs a frame");
      o.t_srs = v[0];
    } else if (a == "--resampling") {
      if (!take(1, v)) return bad("--resampling needs a method");
      if (v[0] != "bilinear" && v[0] != "cubic" && v[0] != "near" && v[0] != "average")
        return bad("--resampling: '" + std::string(v[0]) +
                   "' is not bilinear, cubic, near or average");
      o.resampling = v[0];
    } else if (a == "--margin") {
      double m = 0.0;
      if (!take(1, v) || !parse_finite(v[0], m) || m < 0.0)
        return bad("--margin needs a distance of 0 or more");
      // Stored as an optional, so an explicit margin of 0 stays distinct from the default margin.
      o.margin = m;
    } else if (a == "--window") {
      Window w;
      if (!take(4, v) || !parse_finite(v[0], w.xmin) || !parse_finite(v[1], w.ymin) ||
          !parse_finite(v[2], w.xmax) || !parse_finite(v[3], w.ymax))
        return bad("--window needs four numbers: XMIN YMIN XMAX YMAX");
      // Equal bounds are refused too, so an accepted window has a width and a height above 0.
      if (!(w.xmin < w.xmax && w.ymin < w.ymax))
        return bad("--window: XMIN must be below XMAX and YMIN below YMAX");
      o.window = w;
    } else if (a == "--res") {
      double dx = 0.0;
      if (!take(1, v) || !parse_finite(v[0], dx) || dx <= 0.0)
        return bad("--res needs a spacing above 0");
      o.res_x = dx;
      o.res_y = dx;
      double dy = 0.0;
      // DY is optional, so the next argument is looked at and consumed only if it reads as a
      // number. In "--res 30 fine dem.tif" the word fine stays positional and both spacings are
      // 30; "--res 30 -5" is reported as a bad spacing, not as an unknown option.
      if (k + 1 < args.size() && parse_finite(args[k + 1], dy)) {
        if (dy <= 0.0) return bad("--res needs a spacing above 0");
        o.res_y = dy;
        ++k;
      }
    } else if (a == "--fill-nodata") {
      o.fill_nodata = true;
      double d = 0.0;
      // The distance is found by the same look ahead; without one, fill_distance stays unset and
      // only the flag is on.
      if (k + 1 < args.size() && parse_finite(args[k + 1], d)) {
        if (d <= 0.0) return bad("--fill-nodata needs a distance above 0");
        o.fill_distance = d;
        ++k;
      }
    } else if (a == "--units-ok") {
      o.units_ok = true;
    } else if (a == "--allow-partial") {
      o.allow_partial = true;
    } else if (a == "--update-config") {
      o.update_config = true;
    } else if (a.size() > 1 && a[0] == '-') {
      // Options must match exactly, so "--res=30" ends here. A lone "-" is treated as positional.
      return bad("unknown option '" + std::string(a) + "'");
    } else {
      positional.push_back(a);
    }
  }
  // Help needs no positional arguments, but the whole line has been parsed by now: a bad option
  // beside --help still fails.
  if (o.help) return Status::ok();
  if (positional.size() != 2) return bad("expected fine|meso and one raster");
  if (positional[0] == "fine") {
    o.kind = GridKind::fine;
  } else if (positional[0] == "meso") {
    o.kind = GridKind::meso;
  } else {
    return bad("the first argument must be fine or meso, not '" + std::string(positional[0]) + "'");
  }
  o.raster = positional[1];
  return Status::ok();
}

}  // namespace surfgen::import
