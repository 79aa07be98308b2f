/*
 * Checks the command line parser on lists of words, reading back either the filled options or the
 * text of the refusal. The parser opens no files, so names such as dem.tif need not exist.
 * Refusals are matched by a fragment of their message, so rewording one in the parser can require
 * a change in the table here.
 */
#include "case/case_options.h"

#include <gtest/gtest.h>

namespace surfgen::casegen {
namespace {

// Takes the words without a program name, as parse_case_options expects.
Status parse(std::vector<std::string_view> args, CaseOptions& o) {
  return parse_case_options(args, o);
}

// The values differ from the defaults in CaseOptions, such as rot 20 against 270 and ibcs 0
// against 1, so an option that is read but not stored shows up. --centre-xy and --extent cannot
// join this line, since each excludes an option already on it; the next test covers them.
TEST(CaseOptions, ReadsEveryOption) {
  CaseOptions o;
  ASSERT_TRUE(parse({"mycase",       "--dem", "dem.tif", "--centre",   "-84.25",        "36.58",
                     "--half-width", "3000",  "--rot",   "20",         "--ibcs",        "0",
                     "--cell",       "50",    "--nodes", "41x35",      "--alfalayer",   "300",
                     "--meso-res",   "600",   "--t-srs", "EPSG:32616", "--fill-nodata", "200",
                     "--fine-res",   "12.5",  "--force"},
                    o)
                  .is_ok());
  EXPECT_EQ(o.dir, "mycase");
  EXPECT_EQ(o.dem, "dem.tif");
  EXPECT_EQ(*o.lon, -84.25);
  // 36.58 has no exact binary form, so equality holds only if the parser rounds to the same double
  // as the compiler does for the literal.
  EXPECT_EQ(*o.lat, 36.58);
  EXPECT_EQ(*o.half_width, 3000.0f);
  EXPECT_EQ(o.rot, 20.0f);
  EXPECT_EQ(o.ibcs, 0);
  EXPECT_EQ(*o.cell, 50.0f);
  EXPECT_EQ(*o.nig, 41);
  EXPECT_EQ(*o.njg, 35);
  EXPECT_EQ(*o.alfalayer, 300.0f);
  EXPECT_EQ(*o.meso_res, 600.0);
  EXPECT_EQ(*o.fine_res, 12.5);
  EXPECT_EQ(o.t_srs, "EPSG:32616");
  EXPECT_TRUE(o.fill_nodata);
  EXPECT_EQ(*o.fill_distance, 200.0);
  EXPECT_TRUE(o.force);
}

// The values -7e3 and -100 begin with a dash and must still be read as numbers, not as unknown
// options.
TEST(CaseOptions, DefaultsAndTheOtherForms) {
  CaseOptions o;
  ASSERT_TRUE(parse({"--dem", "d.tif", "--centre-xy", "500", "-7e3", "--extent", "-100", "200",
                     "-300", "400", "--fill-nodata", "c"},
                    o)
                  .is_ok());
  EXPECT_EQ(o.dir, "c");  // --fill-nodata takes no distance that is not a number
  EXPECT_TRUE(o.fill_nodata);
  EXPECT_FALSE(o.fill_distance);
  EXPECT_EQ(*o.x, 500.0);
  EXPECT_EQ(*o.y, -7000.0);
  EXPECT_EQ(o.extent->xmin, -100.0f);
  EXPECT_EQ(o.extent->ymax, 400.0f);
  // The default stays at 270 because --sectors is absent; with it and no --rot the parser would
  // set 0.
  EXPECT_EQ(o.rot, 270.0f);
  EXPECT_EQ(o.ibcs, 1);
  // These test whether an optional holds a value, not what the value is, so a given 0 would count
  // as present.
  EXPECT_FALSE(o.cell || o.nig || o.alfalayer || o.meso_res || o.fine_res || o.force);
}

TEST(CaseOptions, RefusesWhatCannotMakeACase) {
  // Complete except for the grid's size, so the row with no extra words fails for that alone.
  // Other rows add a valid size where needed, leaving one thing to refuse. In the table, 1e39 is
  // finite as a double but above the largest float, about 3.4e38.
  const std::vector<std::string_view> base = {"c", "--dem", "d.tif", "--centre", "1", "2"};
  const struct {
    std::vector<std::string_view> extra;
    const char* says;
  } cases[] = {
      {{}, "--half-width M or --extent"},
      {{"--half-width", "10", "--extent", "-1", "1", "-1", "1"}, "once"},
      {{"--half-width", "0"}, "--half-width needs a distance above 0"},
      {{"--half-width", "10m"}, "--half-width needs"},
      {{"--half-width", "nan"}, "--half-width needs"},
      {{"--half-width", "1e39"}, "--half-width needs"},
      {{"--half-width", "10", "--centre-xy", "1", "2"}, "give the centre once"},
      {{"--half-width", "10", "--ibcs", "2"}, "--ibcs needs 1 or 0"},
      {{"--half-width", "10", "--nodes", "41"}, "--nodes needs NIGxNJG"},
      {{"--half-width", "10", "--nodes", "2x35"}, "--nodes needs NIGxNJG"},
      {{"--half-width", "10", "--nodes", "41x2"}, "--nodes needs NIGxNJG, each at least 3"},
      {{"--half-width", "10", "--nodes", "41x35x"}, "--nodes needs NIGxNJG"},
      {{"--half-width", "10", "--cell", "-1"}, "--cell needs a width above 0"},
      {{"--half-width", "10", "--alfalayer", "-5"}, "--alfalayer needs a width of 0 or more"},
      {{"--half-width", "10", "--meso-res", "0"}, "--meso-res needs"},
      {{"--half-width", "10", "--fine-res", "-2"}, "--fine-res needs a spacing above 0"},
      {{"--half-width", "10", "--fill-nodata", "-3"}, "--fill-nodata needs a distance above 0"},
      {{"--extent", "1", "2", "-1", "1"}, "XMIN < 0 < XMAX"},
      {{"--extent", "-1", "2", "-1"}, "--extent needs four numbers"},
      {{"--half-width", "10", "--rot"}, "--rot needs"},
      {{"--half-width", "10", "--bogus"}, "unknown option '--bogus'"},
      {{"--half-width", "10", "other"}, "expected one case directory"},
      {{"--half-width", "10", "--centre", "200", "0"}, "longitude from -180 to 180"},
      {{"--half-width", "10", "--centre", "0", "90"}, "latitude between -90 and 90"},
  };
  for (const auto& c : cases) {
    std::vector<std::string_view> args = base;
    args.insert(args.end(), c.extra.begin(), c.extra.end());
    // Needs to be new for each row: the parser does not clear old fields, so a half-width left
    // from one row would alter the next.
    CaseOptions o;
    const Status s = parse(args, o);
    // Rows have no names, so the extra words identify the failing one.
    std::string line;
    for (std::string_view a : c.extra) line += std::string(a) + " ";
    EXPECT_FALSE(s.is_ok()) << line;
    EXPECT_EQ(s.exit_status(), kExitIo) << line;
    EXPECT_NE(s.report().find(c.says), std::string::npos) << line << ": " << s.report();
    EXPECT_NE(s.report().find("(see surfgen-case --help)"), std::string::npos) << line;
  }
  // base already contains --dem, so its absence needs a separate call. The directory is given
  // because a missing DIR is reported first.
  CaseOptions o;
  EXPECT_NE(parse({"c", "--centre", "1", "2", "--half-width", "1"}, o).report().find("--dem"),
            std::string::npos);
}

// Succeeds without a directory, raster, centre or size, which holds only while the parser tests
// help before it looks for them.
TEST(CaseOptions, HelpNeedsNothingElse) {
  CaseOptions o;
  ASSERT_TRUE(parse({"--help"}, o).is_ok());
  EXPECT_TRUE(o.help);
}

}  // namespace
}  // namespace surfgen::casegen
