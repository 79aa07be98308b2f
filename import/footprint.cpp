#include "import/footprint.h"

#include <algorithm>
#include <sstream>

#include "config/keyword_file.h"
#include "grid/rotation.h"

namespace surfgen::import {

Window turned_box(float xc, float yc, float xmin, float xmax, float ymin, float ymax, float rot) {
  const Rotation r = make_rotation(grid_angle(rot));
  Window box{1e300, 1e300, -1e300, -1e300};
  for (float x : {xmin, xmax}) {
    for (float y : {ymin, ymax}) {
      float xr = 0.0f, yr = 0.0f;
      rotate_node(r, x, y, xr, yr);
      box.xmin = std::min(box.xmin, double(xc) + xr);
      box.xmax = std::max(box.xmax, double(xc) + xr);
      box.ymin = std::min(box.ymin, double(yc) + yr);
      box.ymax = std::max(box.ymax, double(yc) + yr);
    }
  }
  return box;
}

Status read_footprint(const std::filesystem::path& dir, std::optional<Window>& box) {
  box.reset();
  const std::filesystem::path path = dir / "preproc.cfg";
  std::error_code ec;
  if (!std::filesystem::exists(path, ec)) return Status::ok();

  LineBuffer buffer;
  if (Status s = load_keyword_file(path, true, buffer); !s.is_ok()) {
    return Status::fail(kExitIo, "surfgen-import: " + s.report());
  }
  std::ostringstream sink;  // surfgen's not-found lines are not this program's output
  Console console(sink);
  const char* const keys[] = {"xcentre", "ycentre", "xmin", "xmax", "ymin", "ymax", "rot"};
  float v[7] = {};
  for (int k = 0; k < 7; ++k) {
    int error_flag = 0;
    if (Status s = stringparser(keys[k], buffer, error_flag, "PREPROC.CFG", console, v[k]);
        !s.is_ok()) {
      return Status::fail(kExitIo, "surfgen-import: " + s.report());
    }
    if (error_flag != 0) {
      return Status::fail(kExitIo, "surfgen-import: " + path.lexically_normal().string() +
                                       ": key '" + keys[k] +
                                       "' not found; the footprint needs xcentre, ycentre, xmin, "
                                       "xmax, ymin, ymax and rot (or pass --window)");
    }
  }
  box = turned_box(v[0], v[1], v[2], v[3], v[4], v[5], v[6]);
  return Status::ok();
}

}  // namespace surfgen::import
