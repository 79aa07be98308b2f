/*
 * Feeds whole command lines to parse_options and checks the options that come out, or the exit
 * status and the wording of the refusal. The lines are written as one string and cut at spaces by
 * split, so a case reads as it would be typed. Tables hold the cases that differ only in line and
 * expected result, and the line is printed with a failure to tell them apart.
 */
#include "import/import_options.h"

#include <gtest/gtest.h>

namespace surfgen::import {
namespace {

// The words are views into line, so its text must outlive them; the string literals used here do.
// Two spaces in a row would give an empty word, while a space at the end gives none.
std::vector<std::string_view> split(std::string_view line) {
  std::vector<std::string_view> out;
  while (!line.empty()) {
    std::size_t end = line.find(' ');
    // When no space is left, end is npos and substr takes the rest.
    out.push_back(line.substr(0, end));
    if (end == std::string_view::npos) break;
    line.remove_prefix(end + 1);
  }
  return out;
}

TEST(ImportOptions, ReadsEveryOption) {
  ImportOptions o;
  ASSERT_TRUE(parse_options(split("meso dem.tif -C case --band 2 --t-srs utm --resampling average "
                                  "--margin 150 --window 1 2 3 4.5 --res 30 40 --allow-partial "
                                  "--update-config --fill-nodata 90 --units-ok"),
                            o)
                  .is_ok());
  EXPECT_EQ(o.kind, GridKind::meso);
  EXPECT_EQ(o.raster, "dem.tif");
  EXPECT_EQ(o.case_dir, "case");
  EXPECT_EQ(o.band, 2);
  EXPECT_EQ(o.t_srs, "utm");
  EXPECT_EQ(o.resampling, "average");
  EXPECT_EQ(o.margin, 150.0);
  // An ASSERT, because the next line reads through the optional.
  ASSERT_TRUE(o.window);
  EXPECT_EQ(o.window->ymax, 4.5);
  // An empty optional is unequal to any number, so this also checks that the value was set.
  EXPECT_EQ(o.res_x, 30.0);
  EXPECT_EQ(o.res_y, 40.0);
  EXPECT_TRUE(o.allow_partial && o.update_config && o.units_ok);
  EXPECT_TRUE(o.fill_nodata);
  EXPECT_EQ(o.fill_distance, 90.0);
}

// --fill-nodata takes a distance when one follows, and the default otherwise.
TEST(ImportOptions, FillNodataDistanceIsOptional) {
  // In the second line dem.tif follows the option but is no number, so it stays the raster. In the
  // third, 2.5 is taken first and the raster comes after it.
  const std::pair<const char*, std::optional<double>> table[] = {
      {"fine dem.tif --fill-nodata", std::nullopt},
      {"fine --fill-nodata dem.tif", std::nullopt},
      {"fine --fill-nodata 2.5 dem.tif", 2.5},
  };
  for (const auto& [line, distance] : table) {
    ImportOptions o;
    ASSERT_TRUE(parse_options(split(line), o).is_ok()) << line;
    EXPECT_EQ(o.raster, "dem.tif") << line;
    EXPECT_TRUE(o.fill_nodata) << line;
    EXPECT_EQ(o.fill_distance, distance) << line;
  }
}

TEST(ImportOptions, DefaultsAndOneSpacing) {
  ImportOptions o;
  // A GDAL subdataset name: its quotes and colons must come through unchanged.
  ASSERT_TRUE(parse_options(split("fine NETCDF:\"run.nc\":HGT --res 25"), o).is_ok());
  EXPECT_EQ(o.kind, GridKind::fine);
  EXPECT_EQ(o.raster, "NETCDF:\"run.nc\":HGT");
  EXPECT_EQ(o.case_dir, ".");
  EXPECT_EQ(o.band, 1);
  EXPECT_EQ(o.resampling, "bilinear");
  EXPECT_EQ(o.res_x, 25.0);
  EXPECT_EQ(o.res_y, 25.0);
  EXPECT_FALSE(o.margin || o.window);
}

TEST(ImportOptions, BadCommandLinesSayWhat) {
  // The second column is a part of the report, enough to tell which check refused the line.
  // "--window 1 2 3" fails for want of a fourth value, "5 2 3 4" for the order of its bounds.
  const std::pair<const char*, const char*> table[] = {
      {"fine", "expected fine|meso and one raster"},
      {"coarse dem.tif", "must be fine or meso, not 'coarse'"},
      {"fine a.tif b.tif", "expected fine|meso and one raster"},
      {"fine dem.tif --band 0", "--band needs"},
      {"fine dem.tif --band", "--band needs"},
      {"fine dem.tif --resampling lanczos", "'lanczos' is not bilinear"},
      {"fine dem.tif --margin -5", "--margin needs a distance of 0 or more"},
      {"fine dem.tif --window 1 2 3", "--window needs four numbers"},
      {"fine dem.tif --window 5 2 3 4", "XMIN must be below XMAX"},
      {"fine dem.tif --res 0", "--res needs a spacing above 0"},
      {"fine dem.tif --res 10 -1", "--res needs a spacing above 0"},
      {"fine dem.tif --res nan", "--res needs a spacing above 0"},
      {"fine dem.tif --tsrs utm", "unknown option '--tsrs'"},
      {"fine dem.tif --fill-nodata 0", "--fill-nodata needs a distance above 0"},
  };
  for (const auto& [line, want] : table) {
    ImportOptions o;
    Status s = parse_options(split(line), o);
    ASSERT_FALSE(s.is_ok()) << line;
    EXPECT_EQ(s.exit_status(), kExitIo) << line;
    EXPECT_NE(s.report().find(want), std::string::npos) << line << ": " << s.report();
  }
}

}  // namespace
}  // namespace surfgen::import
