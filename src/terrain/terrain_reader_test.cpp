#include "terrain/terrain_reader.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <fstream>
#include <limits>
#include <sstream>

#include "support/scratch_dir.h"

namespace surfgen {
namespace {

namespace fs = std::filesystem;

constexpr float kHuge = std::numeric_limits<float>::max();
// The leading blank is not in the text the loader hands over; it is added on the way to the
// stream, as the line end is.
const char* const kFineLine = " ... reading topography grid file \"TOPOGRAPHY/ROUG.DAT\"\n";
const char* const kMesoLine = " ... reading mesoscale topography file \"TOPOGRAPHY/TOPO.WRF\"\n";

class TerrainReader : public ::testing::Test {
 protected:
  // The two shifts differ and neither is zero, so a shift left out or applied to the wrong axis
  // shows: a record at 110 250 must be stored as (10, 50).
  void SetUp() override {
    params_.xcentre = 100.0f;
    params_.ycentre = 200.0f;
  }

  // Makes topography/ on demand, so a test that does not call it has no such directory. The
  // temporary stream closes at the end of the statement, before a loader opens the file.
  void write(const char* name, const std::string& text) {
    fs::create_directories(dir_ / "topography");
    std::ofstream(dir_ / "topography" / name, std::ios::binary) << text;
  }
  // All three arrays get the same size: the reader takes its count from x and fills y and z to
  // that length.
  static TerrainGrid grid(int ni, int nj) {
    TerrainGrid g;
    g.x.allocate(ni, nj);
    g.y.allocate(ni, nj);
    g.z.allocate(ni, nj);
    return g;
  }
  // The flush makes out_ complete for the comparisons that follow, after a failed load too.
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

  // Must stay ahead of dir_, whose initialiser calls path() on it: members are built in the order
  // of declaration.
  ScratchDir scratch_;
  fs::path dir_ = scratch_.path();
  RunParameters params_;
  std::ostringstream out_;
};

// Node (2, 2) has the largest x, 30, but the corner node (3, 2) has 25, so extents found by search
// would fail here. The fall from 30 to 25 is no failure either; it could only give a note, and
// load_fine passes no place for one. The seventh line stays unread, as 3 x 2 nodes take six
// records.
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

// After the shift the nodes are (-10, -60), (30, -50), (-30, 10) and (10, 0). The corners would
// give -10 to 10 and -60 to 0; three of the four true bounds lie at other nodes.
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

  // With ni = 0 no record is wanted, the order check passes at once and the search leaves its
  // starting values, so each lower bound lies above its upper one.
  TerrainGrid empty = grid(0, 4);
  ASSERT_TRUE(load_meso(empty, e).is_ok());
  EXPECT_EQ(e.xmin, kHuge);
  EXPECT_EQ(e.xmax, -kHuge);
  EXPECT_EQ(e.ymin, kHuge);
  EXPECT_EQ(e.ymax, -kHuge);
}

// Without topography/ the open cannot create the file, unlike in the next test, and the console
// line is printed only once the open has succeeded.
TEST_F(TerrainReader, MissingDirectoryFailsBeforeTheConsoleLine) {
  TerrainGrid g = grid(3, 2);
  Extents e;
  Status s = load_fine(g, e);
  EXPECT_EQ(s.exit_status(), kExitIo);
  EXPECT_EQ(s.report(),
            (dir_ / "topography/roug.dat").string() + ": cannot open: No such file or directory");
  EXPECT_EQ(out_.str(), "");
}

TEST_F(TerrainReader, AbsentFileIsCreatedEmptyAndThenEndsAtItsFirstRecord) {
  fs::create_directories(dir_ / "topography");
  TerrainGrid g = grid(3, 2);
  Extents e;
  Status s = load_meso(g, e);
  EXPECT_EQ(s.exit_status(), kExitIo);
  EXPECT_EQ(s.report(), (dir_ / "topography/topo.wrf").string() +
                            ":1: node record 1 of 6: unexpected end of file (the file was "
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
  EXPECT_EQ(s.report(), (dir_ / "topography/roug.dat").string() +
                            ":4: node record 3 of 4: 'x9' is not a number");
  EXPECT_EQ(out_.str(), kFineLine);
}

TEST_F(TerrainReader, GridsMustRunEastAlongRowsAndNorthAcrossThem) {
  struct Case {
    const char* text;  // 2 x 2 records, i fastest
    bool ok;
  };
  // Only the first and last nodes are compared, which is why the j-fastest grid passes: it goes
  // from (0, 0) to (10, 10). In the last case x is 0 at both ends, and equal is not greater.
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
  // The half in 110.5 shows how positions are printed: in the shortest form that gives the float
  // back, so 10.5 and a plain 0.
  write("roug.dat", "100 210 0\n110 210 0\n100 200 0\n110.5 200 0\n");
  TerrainGrid g = grid(2, 2);
  Extents e;
  EXPECT_EQ(
      load_fine(g, e).report(),
      (dir_ / "topography/roug.dat").string() +
          ": node (2, 2) at (10.5, 0) is not right of and above node (1, 1) "
          "at (0, 10) (relative to the centre): x must grow along each row of records and the "
          "rows must run from south to north; a raster stored north row first must have its "
          "rows reversed");
}

// A grid in order gets no note; one whose rows or columns stop growing (as nir and njr swapped
// give) names the first such node in record order and its neighbour, and the run goes on.
TEST_F(TerrainReader, GridWhoseRowsOrColumnsDoNotGrowGetsANote) {
  struct Row {
    const char* name;
    int ni, nj;
    const char* records;
    const char* note;  // after the case directory; "" for none
  };
  // Every grid here has its last node north-east of the first, so the corner check passes and the
  // break inside is left to the note.
  const Row rows[] = {
      {"in order", 3, 2, "100 250 1\n110 250 1\n120 250 1\n100 260 1\n110 260 1\n120 260 1\n", ""},
      // A 2 x 3 file read as 3 x 2: the second row of the file starts inside the first row read.
      {"ni and nj swapped", 3, 2,
       "100 250 1\n110 250 1\n100 260 1\n110 260 1\n100 270 1\n110 270 1\n",
       "topography/roug.dat: x does not increase from node (2, 1) at (10, 50) to node (3, 1) at "
       "(0, 60) (relative to the centre, along its row of a grid read as 3 x 2 nodes): nir and "
       "njr may not match the file"},
      {"column falls", 2, 3, "100 250 1\n110 250 1\n100 260 1\n110 245 1\n100 270 1\n110 270 1\n",
       "topography/roug.dat: y does not increase from node (2, 1) at (10, 50) to node (2, 2) at "
       "(10, 45) (relative to the centre, along its column of a grid read as 2 x 3 nodes): nir "
       "and njr may not match the file"},
      {"equal x is not growth", 2, 2, "100 250 1\n100 250 1\n100 260 1\n110 260 1\n",
       "topography/roug.dat: x does not increase from node (1, 1) at (0, 50) to node (2, 1) at "
       "(0, 50) (relative to the centre, along its row of a grid read as 2 x 2 nodes): nir and "
       "njr may not match the file"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    write("roug.dat", r.records);
    TerrainGrid g = grid(r.ni, r.nj);
    Extents e;
    // Text already in note must be replaced even when the grid is in order, so the first row
    // expects it to become empty.
    std::string note = "earlier";
    Console console(out_);
    ASSERT_TRUE(load_topography(dir_, params_, console, g, e, 1, &note).is_ok());
    EXPECT_EQ(note, *r.note == '\0' ? "" : dir_.string() + "/" + r.note);
  }
  // The mesoscale grid names its own keys.
  write("topo.wrf", "100 250 1\n110 250 1\n100 260 1\n110 260 1\n100 270 1\n110 270 1\n");
  TerrainGrid m = grid(3, 2);
  Extents e;
  std::string note;
  Console console(out_);
  ASSERT_TRUE(load_mesoscale(dir_, params_, console, m, e, 1, &note).is_ok());
  EXPECT_NE(note.find("topography/topo.wrf: x does not increase from node (2, 1)"),
            std::string::npos)
      << note;
  EXPECT_NE(note.find(": nim and njm may not match the file"), std::string::npos) << note;
}

// A grid large enough to be looked through in parts: the first break in record order wins
// whichever part finds it, for every thread count.
TEST(GridShapeNote, FirstBreakInRecordOrderForEveryThreadCount) {
  // 1024 x 1100 = 1,126,400 nodes, above the 2^20 = 1,048,576 from which the rows are divided
  // among the threads.
  constexpr int kNi = 1024;
  constexpr int kNj = 1100;
  TerrainGrid g;
  g.x.allocate(kNi, kNj);
  g.y.allocate(kNi, kNj);
  g.z.allocate(kNi, kNj);
  g.file = "roug.dat";
  auto fill = [&] {
    for (int j = 1; j <= kNj; ++j) {
      for (int i = 1; i <= kNi; ++i) {
        g.x(i, j) = static_cast<float>(i);
        g.y(i, j) = static_cast<float>(j);
      }
    }
  };
  fill();
  for (int threads : {1, 2, 3, 16}) EXPECT_EQ(grid_shape_note(g, "nir and njr", threads), "");
  // With 16 parts row 600 falls to the ninth (551 to 618) and row 1000 to the fifteenth (963 to
  // 1031), so two parts each find a break; with 2 parts both rows lie in the second.
  g.y(7, 1000) = 5000.0f;  // y falls from (7, 1000) to (7, 1001), late in the file
  g.x(900, 600) = 0.5f;    // x falls from (899, 600) to (900, 600), earlier
  for (int threads : {1, 2, 3, 16}) {
    EXPECT_EQ(grid_shape_note(g, "nir and njr", threads)
                  .rfind("roug.dat: x does not increase from node (899, 600) at (899, 600) to node "
                         "(900, 600) at (0.5, 600)",
                         0),
              0u)
        << threads;
  }
  // Takes away the earlier break, so that the one in row 1000 must now be found.
  g.x(900, 600) = 900.0f;
  for (int threads : {1, 2, 3, 16}) {
    EXPECT_EQ(grid_shape_note(g, "nir and njr", threads)
                  .rfind("roug.dat: y does not increase from node (7, 1000) at (7, 5000) to node "
                         "(7, 1001) at (7, 1001)",
                         0),
              0u)
        << threads;
  }
}

// A break at the edges of the grid or of a part (the last pair of a row, the last column, the
// last row, the rows where parts meet) is found like any other, on small and large grids.
TEST(GridShapeNote, BreaksAtTheEdgesOfTheGridAndOfItsParts) {
  struct Break {
    const char* name;
    bool along_x;       // x falls from (i, j) to (i + 1, j); else y from (i, j) to (i, j + 1)
    std::int32_t i, j;  // the node the note starts from
  };
  for (const auto& [ni, nj] : {std::pair{6, 5}, std::pair{1024, 1100}}) {
    const Break breaks[] = {
        {"last pair of the last row", true, ni - 1, nj},
        {"first pair of the last row", true, 1, nj},
        {"last pair of the first row", true, ni - 1, 1},
        {"last column, low", false, ni, 1},
        {"last column, into the last row", false, ni, nj - 1},
        {"first column, into the last row", false, 1, nj - 1},
        {"where two parts meet", false, 3, nj / 2},
        {"where three parts meet", false, 2, nj / 3},
    };
    for (const Break& b : breaks) {
      TerrainGrid g;
      g.x.allocate(ni, nj);
      g.y.allocate(ni, nj);
      g.z.allocate(ni, nj);
      g.file = "roug.dat";
      for (int j = 1; j <= nj; ++j) {
        for (int i = 1; i <= ni; ++i) {
          g.x(i, j) = static_cast<float>(i);
          g.y(i, j) = static_cast<float>(j);
        }
      }
      // The next node moved back to its neighbour's place, so only this pair breaks.
      if (b.along_x) {
        g.x(b.i + 1, b.j) = static_cast<float>(b.i);
      } else {
        g.y(b.i, b.j + 1) = static_cast<float>(b.j);
      }
      const std::string from = std::string(b.along_x ? "x" : "y") +
                               " does not increase from node (" + std::to_string(b.i) + ", " +
                               std::to_string(b.j) + ")";
      for (int threads : {1, 2, 3, 16}) {
        EXPECT_EQ(grid_shape_note(g, "nir and njr", threads).find("roug.dat: " + from), 0u)
            << b.name << " on " << ni << " x " << nj << ", " << threads << " threads";
      }
    }
  }
}

}  // namespace
}  // namespace surfgen
