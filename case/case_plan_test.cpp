#include "case/case_plan.h"

#include <gtest/gtest.h>

#include "case/dem_fixtures.h"
#include "support/scratch_dir.h"

namespace surfgen::casegen {
namespace {

// 100 m cells in UTM zone 33N, 200 x 200 of them: x 500000 .. 520000.
CaseOptions on_raster(const std::string& dem, double x, float half_width) {
  CaseOptions o;
  o.dem = dem;
  o.x = x;
  o.y = 4090000.0;
  o.half_width = half_width;
  return o;
}

TEST(CasePlan, TheDefaultMesoscaleSpacingFitsTheCaseAndTheRaster) {
  ScratchDir scratch;
  testing::Dem d;
  d.width = d.height = 200;
  d.west = 500000.0;
  d.north = 4100000.0;
  d.cell_x = d.cell_y = 100.0;
  d.srs = "EPSG:32633";
  const std::string dem = (scratch.path() / "dem.tif").string();
  ASSERT_TRUE(testing::write_dem(dem, d));
  const struct {
    double x;
    float half_width;
    double meso_res;  // 0: below the preferred spacing, the coarsest that fits
  } cases[] = {
      {510000.0, 4000.0f, 800.0},   // a fifth of the half-width, below ten cells (1000)
      {510000.0, 8000.0f, 1000.0},  // ten central cells
      {510000.0, 1000.0f, 200.0},   // a fifth of the half-width, still coarser than the cells
      {501050.0, 1000.0f, 0.0},     // near the west edge: finer, to fit
  };
  for (const auto& c : cases) {
    RasterFrame frame;
    const CaseOptions o = on_raster(dem, c.x, c.half_width);
    ASSERT_TRUE(survey_raster(o, frame).is_ok());
    CasePlan plan;
    const Status s = plan_case(o, frame, plan);
    ASSERT_TRUE(s.is_ok()) << c.x << " " << s.report();
    if (c.meso_res > 0.0) {
      EXPECT_EQ(plan.meso_res, c.meso_res) << c.x << " " << c.half_width;
    } else {
      EXPECT_LT(plan.meso_res, 200.0);
      EXPECT_GE(plan.meso_res, 100.0);
    }
    std::string why;
    const Outline box = box_outline(plan.footprint.box());
    EXPECT_TRUE(nodes_hold(frame, meso_nodes(frame, plan.meso_res), plan.footprint, box, why))
        << why;
    // A fifth of the shorter half-width, so that the centre is the fine terrain's.
    EXPECT_EQ(plan.params.alfalayer, c.half_width / 5.0f);
  }
}

}  // namespace
}  // namespace surfgen::casegen
