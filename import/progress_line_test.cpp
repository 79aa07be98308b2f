#include "import/progress_line.h"

#include <gtest/gtest.h>

#include <sstream>

namespace surfgen::import {
namespace {

TEST(ProgressLine, OneLinePerTenthOnceTheQuietTimeIsOver) {
  std::ostringstream err;
  ProgressLine slow(err, "reading dem.tif", std::chrono::seconds(0));
  for (double d : {0.05, 0.1, 0.15, 0.34, 1.0, 1.0}) slow.update(d);
  EXPECT_EQ(err.str(),
            "surfgen-import: reading dem.tif 10%\nsurfgen-import: reading dem.tif 30%\n"
            "surfgen-import: reading dem.tif 100%\n");

  std::ostringstream quiet;
  ProgressLine fast(quiet, "reading dem.tif", std::chrono::hours(1));
  for (double d : {0.5, 1.0}) fast.update(d);
  EXPECT_EQ(quiet.str(), "");
}

}  // namespace
}  // namespace surfgen::import
