#include "import/import_run.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <new>
#include <string>

#include "import/config_update.h"
#include "import/footprint.h"
#include "import/height_grid.h"
#include "import/import_options.h"
#include "import/progress_line.h"
#include "import/raster_import.h"

namespace surfgen::import {
namespace {

namespace fs = std::filesystem;

// The key lines are what the user puts into preproc.cfg: a stdout that lost them is a failure.
Status flush_out(std::ostream& out) {
  errno = 0;
  out.flush();
  if (out) return Status::ok();
  const int e = errno;
  return Status::fail(kExitIo, std::string("surfgen-import: standard output: write failed: ") +
                                   (e != 0 ? std::strerror(e) : "stream error"));
}

std::string metres(double v) {
  char buf[48];
  std::snprintf(buf, sizeof buf, "%.6g", v);
  return buf;
}

std::string coordinate(double v) {
  char buf[48];
  std::snprintf(buf, sizeof buf, "%.2f", v);
  return buf;
}

Status import(const ImportOptions& o, std::ostream& out, std::ostream& err) {
  const fs::path dir = o.case_dir;
  std::error_code ec;
  if (!fs::is_directory(dir, ec)) {
    return Status::fail(kExitIo, "surfgen-import: " + o.case_dir + ": not a case directory");
  }
  std::optional<Window> footprint;
  if (!o.window) {
    if (Status s = read_footprint(dir, footprint); !s.is_ok()) return s;
    if (!footprint) {
      err << "surfgen-import: note: " << (dir / "preproc.cfg").lexically_normal().string()
          << " does not exist; writing the whole raster\n";
    }
  }

  HeightGrid grid;
  RasterReport report;
  {
    ProgressLine line(err, "reading " + o.raster);
    if (Status s = import_raster(o, footprint, grid, report, [&line](double d) { line.update(d); });
        !s.is_ok()) {
      return s;
    }
  }
  if (Status s = check_positions(grid); !s.is_ok()) return s;

  const bool fine = o.kind == GridKind::fine;
  const fs::path topo = dir / "topography";
  if (!fs::is_directory(topo, ec) && !fs::create_directory(topo, ec)) {
    return Status::fail(kExitIo, "surfgen-import: " + topo.lexically_normal().string() +
                                     ": cannot create: " + ec.message());
  }
  const fs::path target = topo / (fine ? "roug.dat" : "topo.wrf");
  {
    ProgressLine line(err, "writing " + target.lexically_normal().string());
    if (Status s = write_height_grid(target, grid, [&line](double d) { line.update(d); });
        !s.is_ok()) {
      return s;
    }
  }

  // The keys: fine counts are nodes, mesoscale ones nodes + 1.
  const int ni = static_cast<int>(grid.x.size()), nj = static_cast<int>(grid.y.size());
  const std::vector<KeyValue> keys = fine ? std::vector<KeyValue>{{"nir", ni}, {"njr", nj}}
                                          : std::vector<KeyValue>{{"nim", ni + 1}, {"njm", nj + 1}};
  for (const KeyValue& k : keys) out << k.key << " = " << k.value << '\n';
  const Status printed = flush_out(out);

  err << "surfgen-import: raster " << report.raster << '\n'
      << "surfgen-import: frame " << report.frame << '\n'
      << "surfgen-import: wrote " << target.lexically_normal().string() << ": " << ni << " x " << nj
      << " nodes, spacing " << metres(report.dx) << " x " << metres(report.dy) << '\n'
      << "surfgen-import: extent x " << coordinate(grid.x.front()) << " .. "
      << coordinate(grid.x.back()) << ", y " << coordinate(grid.y.front()) << " .. "
      << coordinate(grid.y.back()) << '\n'
      << "surfgen-import: cells set to -999.0: " << grid.missing << '\n';
  if (!report.partial.empty()) err << "surfgen-import: warning: " << report.partial << '\n';

  if (o.update_config) {
    std::vector<std::string> notes;
    const fs::path cfg = dir / "preproc.cfg";
    if (Status s = update_config_file(cfg, keys, notes); !s.is_ok()) return s;
    for (const std::string& n : notes) {
      err << "surfgen-import: " << cfg.lexically_normal().string() << ": " << n << '\n';
    }
  }
  return printed;
}

}  // namespace

int run_import(const std::vector<std::string_view>& args, std::ostream& out, std::ostream& err) {
  ImportOptions o;
  Status s = parse_options(args, o);
  if (s.is_ok() && o.help) {
    out << kUsage;
    s = flush_out(out);
  } else if (s.is_ok()) {
    try {
      s = import(o, out, err);
    } catch (const std::bad_alloc&) {
      s = Status::fail(kExitIo,
                       "surfgen-import: not enough memory for the grid; import a smaller "
                       "--window or a coarser --res");
    }
  }
  if (s.is_ok()) return kExitOk;
  out.flush();
  err << s.report() << '\n';
  err.flush();
  return s.exit_status();
}

}  // namespace surfgen::import
