/*
 * Checks which calls of ProgressLine::update print a line, using quiet times of zero and one hour
 * so that no test has to wait.
 */
#include "import/progress_line.h"

#include <gtest/gtest.h>

#include <sstream>

namespace surfgen::import {
namespace {

TEST(ProgressLine, OneLinePerTenthOnceTheQuietTimeIsOverUnderItsCallersName) {
  const struct {
    const char* prefix;
    const char* lines;
  } programs[] = {{"surfgen-import: ",
                   "surfgen-import: reading dem.tif 10%\nsurfgen-import: reading dem.tif 30%\n"
                   "surfgen-import: reading dem.tif 100%\n"},
                  {"surfgen-case: ",
                   "surfgen-case: reading dem.tif 10%\nsurfgen-case: reading dem.tif 30%\n"
                   "surfgen-case: reading dem.tif 100%\n"}};
  for (const auto& p : programs) {
    std::ostringstream err;
    ProgressLine slow(err, p.prefix, "reading dem.tif", std::chrono::seconds(0));
    // 0.05 is still tenth 0 and prints nothing, 0.15 stays in tenth 1, 0.34 jumps straight to 30%
    // without a 20% line, and the second 1.0 adds nothing.
    for (double d : {0.05, 0.1, 0.15, 0.34, 1.0, 1.0}) slow.update(d);
    EXPECT_EQ(err.str(), p.lines);
  }

  std::ostringstream quiet;
  ProgressLine fast(quiet, "surfgen-import: ", "reading dem.tif", std::chrono::hours(1));
  for (double d : {0.5, 1.0}) fast.update(d);
  EXPECT_EQ(quiet.str(), "");
}

}  // namespace
}  // namespace surfgen::import
