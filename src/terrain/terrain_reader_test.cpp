#include "terrain/terrain_reader.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <fstream>
#include <limits>
#include <sstream>

namespace surfgen {
namespace {

namespace fs = std::filesystem;

constexpr float kHuge = std::numeric_limits<float>::max();
const char* const kFineLine = " ... reading topography grid file \"TOPOGRAPHY/ROUG.DAT\"\n";
const char* const kMesoLine = " ... reading mesoscale topography file \"TOPOGRAPHY/TOPO.WRF\"\n";

class TerrainReader : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "surfgen-terrain-XXXXXX").string();
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
    params_.xcentre = 100.0f;
    params_.ycentre = 200.0f;
  }
  void TearDown() override { fs::remove_all(dir_); }

  void write(const char* name, const std::string& text) {
    fs::create_directories(dir_ / "topography");
    std::ofstream(dir_ / "topography" / name, std::ios::binary) << text;
  }
  static TerrainGrid grid(int ni, int nj) {
    TerrainGrid g;
    g.x.allocate(ni, nj);
    g.y.allocate(ni, nj);
    g.z.allocate(ni, nj);
    return g;
  }
  Status load_fine(TerrainGrid& g, Extents& e) {
    Console console(out_);
    Status s = load_topography(dir_, params_, console, g, e);
    console.flush();
    return s;
  }
  Status load_meso(TerrainGrid& g, Extents& e) {
    Console console(out_);
    Status s = load_mesoscale(dir_, params_, console, g, e);
    console.flush();
    return s;
  }

  fs::path dir_;
  RunParameters params_;
  std::ostringstream out_;
};

TEST_F(TerrainReader, FineGridIsReadInOrderShiftedAndBoundedByItsCorners) {
  write("roug.dat",
        "100.0 250.0 12.0\n110 250 1\n120 250 2\n"
        "100 260 3\n130 260 4\n125 270 5\nextra line\n");
  TerrainGrid g = grid(3, 2);
  Extents e;
  ASSERT_TRUE(load_fine(g, e).is_ok());
  EXPECT_EQ(out_.str(), kFineLine);
  const float x[] = {0, 10, 20, 0, 30, 25};
  const float y[] = {50, 50, 50, 60, 60, 70};
  const float z[] = {12, 1, 2, 3, 4, 5};
  for (int k = 0; k < 6; ++k) {
    EXPECT_EQ(g.x.data()[k], x[k]) << k;
    EXPECT_EQ(g.y.data()[k], y[k]) << k;
    EXPECT_EQ(g.z.data()[k], z[k]) << k;
  }
  // The corners, not the largest values.
  EXPECT_EQ(e.xmin, 0.0f);
  EXPECT_EQ(e.xmax, 25.0f);
  EXPECT_EQ(e.ymin, 50.0f);
  EXPECT_EQ(e.ymax, 70.0f);
}

TEST_F(TerrainReader, MesoscaleExtentsAreFoundBySearch) {
  write("topo.wrf", "90 140 1\n130 150 2\n70 210 3\n110 200 4\n");
  TerrainGrid g = grid(2, 2);
  Extents e;
  ASSERT_TRUE(load_meso(g, e).is_ok());
  EXPECT_EQ(out_.str(), kMesoLine);
  EXPECT_EQ(e.xmin, -30.0f);
  EXPECT_EQ(e.xmax, 30.0f);
  EXPECT_EQ(e.ymin, -60.0f);
  EXPECT_EQ(e.ymax, 10.0f);

  TerrainGrid empty = grid(0, 4);
  ASSERT_TRUE(load_meso(empty, e).is_ok());
  EXPECT_EQ(e.xmin, kHuge);
  EXPECT_EQ(e.xmax, -kHuge);
  EXPECT_EQ(e.ymin, kHuge);
  EXPECT_EQ(e.ymax, -kHuge);
}

TEST_F(TerrainReader, MissingDirectoryFailsBeforeTheConsoleLine) {
  TerrainGrid g = grid(3, 2);
  Extents e;
  Status s = load_fine(g, e);
  EXPECT_EQ(s.exit_status(), kExitIo);
  EXPECT_EQ(s.report(), "topography/roug.dat: cannot open: No such file or directory");
  EXPECT_EQ(out_.str(), "");
}

TEST_F(TerrainReader, AbsentFileIsCreatedEmptyAndThenEndsAtItsFirstRecord) {
  fs::create_directories(dir_ / "topography");
  TerrainGrid g = grid(3, 2);
  Extents e;
  Status s = load_meso(g, e);
  EXPECT_EQ(s.exit_status(), kExitIo);
  EXPECT_EQ(s.report(),
            "topography/topo.wrf:1: node record 1 of 6: unexpected end of file (the file was "
            "absent and has been created empty)");
  EXPECT_EQ(out_.str(), kMesoLine);
  EXPECT_TRUE(fs::exists(dir_ / "topography" / "topo.wrf"));
  EXPECT_EQ(fs::file_size(dir_ / "topography" / "topo.wrf"), 0u);
}

TEST_F(TerrainReader, BadRecordReportNamesFileLineAndRecord) {
  write("roug.dat", "1 2 3\n4 5 6\n\n7 8 x9\n");
  TerrainGrid g = grid(2, 2);
  Extents e;
  Status s = load_fine(g, e);
  EXPECT_EQ(s.exit_status(), kExitIo);
  EXPECT_EQ(s.report(), "topography/roug.dat:4: node record 3 of 4: 'x9' is not a number");
  EXPECT_EQ(out_.str(), kFineLine);
}

TEST_F(TerrainReader, GridsMustRunEastAlongRowsAndNorthAcrossThem) {
  struct Case {
    const char* text;  // 2 x 2 records, i fastest
    bool ok;
  };
  const Case cases[] = {
      {"100 200 0\n110 201 0\n101 210 0\n111 211 0\n", true},   // skewed, still in order
      {"100 210 0\n110 210 0\n100 200 0\n110 200 0\n", false},  // north row first
      {"110 200 0\n100 200 0\n110 210 0\n100 210 0\n", false},  // east to west
      {"100 200 0\n100 210 0\n110 200 0\n110 210 0\n", true},   // j fastest: corners agree
      {"100 200 0\n110 200 0\n100 210 0\n100 210 0\n", false},  // last node right above the first
  };
  for (const Case& c : cases) {
    for (bool meso : {false, true}) {
      write(meso ? "topo.wrf" : "roug.dat", c.text);
      TerrainGrid g = grid(2, 2);
      Extents e;
      Status s = meso ? load_meso(g, e) : load_fine(g, e);
      EXPECT_EQ(s.is_ok(), c.ok) << c.text << s.report();
      EXPECT_EQ(s.exit_status(), c.ok ? kExitOk : kExitIo);
    }
  }
  write("roug.dat", "100 210 0\n110 210 0\n100 200 0\n110.5 200 0\n");
  TerrainGrid g = grid(2, 2);
  Extents e;
  EXPECT_EQ(load_fine(g, e).report(),
            "topography/roug.dat: node (2, 2) at (10.5, 0) is not right of and above node (1, 1) "
            "at (0, 10) (relative to the centre): x must grow along each row of records and the "
            "rows must run from south to north; a raster stored north row first must have its "
            "rows reversed");
}

}  // namespace
}  // namespace surfgen
