/*
 * Runs write_surface_files on small surfaces in scratch case directories and reads back the pair
 * of files it leaves in tecplot/. Grid supplies the arrays and CaseDir the directory, and the
 * expected text comes from literals or from vtk_real_field_reference, so the writer's fast
 * formatter is measured against the definition and not against itself. Failures are injected
 * through the WriteCall and RenameCall arguments: the lambdas count bytes or calls over a whole
 * run, which relies on the turned file being written and renamed before the unturned one. After a
 * failure the tests compare the report and the directory listing, so a leftover temporary or kept
 * copy shows up as well as a damaged file.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <fstream>
#include <limits>
#include <sstream>
#include <string>
#include <vector>

#include "output/surface_files.h"
#include "support/number_format.h"
#include "support/scratch_dir.h"

namespace surfgen {
namespace {

namespace fs = std::filesystem;

// A surface with its own arrays, filled node by node.
struct Grid {
  Array2D<float> xg, yg, zg;
  Rotation rotation;
  float xcentre = 0.0f;
  float ycentre = 0.0f;

  // Indices start at 1 and i runs fastest in the file. Node (2, 3) gets X 20, Y -15 and height
  // 1.5. X repeats down a column and Y along a row, so in the unturned file the writer's FieldSlot
  // copies most coordinates; tests that need other patterns overwrite the arrays afterwards.
  Grid(std::int32_t ni, std::int32_t nj) {
    xg.allocate(ni, nj);
    yg.allocate(ni, nj);
    zg.allocate(ni, nj);
    for (std::int32_t j = 1; j <= nj; ++j) {
      for (std::int32_t i = 1; i <= ni; ++i) {
        xg(i, j) = 10.0f * static_cast<float>(i);
        yg(i, j) = -5.0f * static_cast<float>(j);
        zg(i, j) = static_cast<float>(i * j) * 0.25f;
      }
    }
  }
  // Surface holds references to the three arrays, so the result is valid only while this Grid
  // lives; the rotation and the centre are copied as they are at the call, so they must be set
  // before it.
  Surface surface() const { return Surface{xg, yg, zg, rotation, xcentre, ycentre}; }
};

// A case directory in a scratch folder, removed afterwards.
class CaseDir {
 public:
  explicit CaseDir(bool with_tecplot = true) {
    // The member initializers have run by now, so root_ already holds the scratch path.
    if (with_tecplot) fs::create_directory(root_ / "tecplot");
  }
  const fs::path& root() const { return root_; }
  fs::path turned() const { return root_ / "tecplot" / "rough_rot.vtk"; }
  fs::path unturned() const { return root_ / "tecplot" / "rough_nrot.vtk"; }

  // Names of everything in tecplot/, sorted.
  std::vector<std::string> tecplot_entries() const {
    // Directory iteration has no defined order; sorting lets the tests compare with a fixed list.
    // Dot files are listed too, which is how leftover temporaries and kept copies are noticed.
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(root_ / "tecplot")) {
      names.push_back(e.path().filename().string());
    }
    std::sort(names.begin(), names.end());
    return names;
  }

 private:
  // Must stay declared before root_, whose initializer reads it; members are initialized in order
  // of declaration.
  ScratchDir scratch_;
  fs::path root_ = scratch_.path();
};

std::string read_file(const fs::path& p) {
  // A file that cannot be opened reads as an empty string, so a missing output fails a comparison
  // with non-empty text instead of stopping the test here.
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

void put_file(const fs::path& p, const std::string& text) {
  // Opening truncates an existing file, and the stream is flushed and closed on return, so the
  // writer under test finds the complete text.
  std::ofstream out(p, std::ios::binary);
  out << text;
}

// The pair an earlier run left, and the check that a failed run left tecplot/ as it found it.
void put_earlier_pair(const CaseDir& dir) {
  put_file(dir.turned(), "old turned\n");
  put_file(dir.unturned(), "old unturned\n");
}

void expect_as_before(const CaseDir& dir, bool earlier_files) {
  if (!earlier_files) {
    EXPECT_TRUE(dir.tecplot_entries().empty());
    return;
  }
  EXPECT_EQ(read_file(dir.turned()), "old turned\n");
  EXPECT_EQ(read_file(dir.unturned()), "old unturned\n");
  // The exact listing rejects additional names as well as missing ones.
  EXPECT_EQ(dir.tecplot_entries(), (std::vector<std::string>{"rough_nrot.vtk", "rough_rot.vtk"}));
}

// Returns the text between line feeds, without them; an empty line gives an empty string. Text
// after the last line feed is not returned but fails the check below, which does not end the test.
std::vector<std::string> split_lines(const std::string& text) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  for (std::size_t k = 0; k < text.size(); ++k) {
    if (text[k] == '\n') {
      lines.push_back(text.substr(start, k - start));
      start = k + 1;
    }
  }
  EXPECT_EQ(start, text.size()) << "text does not end with a line feed";
  return lines;
}

// Right-aligned in the 20 columns of a real field.
std::string field(const std::string& text) { return std::string(20 - text.size(), ' ') + text; }

std::string formatted(float v) {
  char buf[20];
  vtk_real_field_reference(buf, v);
  // The formatter writes 20 bytes without a terminating zero, so the length has to be given.
  return std::string(buf, 20);
}

TEST(VtkWriter, SmallGridGivesTheExactFile) {
  // nig = 4, njg = 3.
  Grid g(3, 2);
  const float x[] = {150.0f, 300.0f, 450.5f};
  const float y[] = {-250.5f, 0.0f};
  // The heights reach different branches of vtk_real_field_fast: 12.25 is scaled exactly, 2.5e-7
  // has decimal exponent -7 and takes the rounded scaling, and -0.0 must keep its sign. 123456.789
  // needs rounding: scaled by 10 it is about 1234567.89, which gives 1234568 and the field
  // 1.234568E+05.
  const float z[2][3] = {{12.25f, -0.0f, 0.001f}, {-999.0f, 123456.789f, 2.5e-7f}};
  for (int j = 1; j <= 2; ++j) {
    for (int i = 1; i <= 3; ++i) {
      g.xg(i, j) = x[i - 1];
      g.yg(i, j) = y[j - 1];
      g.zg(i, j) = z[j - 1][i - 1];
    }
  }
  CaseDir dir;
  ASSERT_TRUE(write_surface_files(dir.root(), g.surface()).is_ok());

  // Blanks and digits are spelled out here without field(), so that helper's padding is not the
  // only statement of the column layout: 8 blanks before a positive number, 7 before a minus sign.
  const std::string example_line = std::string(8, ' ') + "1.500000E+02" + " " +
                                   std::string(7, ' ') + "-2.505000E+02" + " " +
                                   std::string(8, ' ') + "1.225000E+01";
  auto point = [](const char* a, const char* b, const char* c) {
    return field(a) + " " + field(b) + " " + field(c) + "\n";
  };
  const std::string expected =
      "# vtk DataFile Version 1.0\n"
      "OLN teste paraview\n"
      "ASCII\n"
      "DATASET STRUCTURED_GRID\n"
      "DIMENSIONS 003 002 001\n"
      "POINTS 00000006 FLOAT\n" +
      example_line + "\n" + point("3.000000E+02", "-2.505000E+02", "-0.000000E+00") +
      point("4.505000E+02", "-2.505000E+02", "1.000000E-03") +
      point("1.500000E+02", "0.000000E+00", "-9.990000E+02") +
      point("3.000000E+02", "0.000000E+00", "1.234568E+05") +
      point("4.505000E+02", "0.000000E+00", "2.500000E-07") +
      "\n"
      "POINT_DATA 000006\n"
      "\n"
      "SCALARS Z FLOAT 1\n"
      "LOOKUP_TABLE default\n" +
      field("1.225000E+01") + "\n" + field("-0.000000E+00") + "\n" + field("1.000000E-03") + "\n" +
      field("-9.990000E+02") + "\n" + field("1.234568E+05") + "\n" + field("2.500000E-07") + "\n";
  const std::string nrot = read_file(dir.unturned());
  EXPECT_EQ(nrot, expected);
  // 121 bytes of head lines, 59 bytes between the two lists, and for each of the 6 nodes a 63-byte
  // point line and a 21-byte height line: 180 + 6 * 84 = 684.
  EXPECT_EQ(nrot.size(), 684u);
  // 6 head lines, 6 point lines, 5 middle lines (two of them empty) and 6 height lines.
  EXPECT_EQ(split_lines(nrot).size(), 23u);
  EXPECT_EQ(example_line.size(), 62u);
  // With no turn and no centre the turned file is the same.
  EXPECT_EQ(read_file(dir.turned()), expected);
}

TEST(VtkWriter, FileLengthIs180Plus84PerNode) {
  // The two sizes without nodes still have to give the 180 bytes of fixed text. emit_file returns
  // after writing it, before block_rows would divide by ni = 0. The extents stay below 1000, as a
  // fourth digit would lengthen the DIMENSIONS line.
  const std::pair<std::int32_t, std::int32_t> sizes[] = {{0, 0}, {1, 1}, {2, 5}, {7, 3}, {0, 4}};
  for (auto [ni, nj] : sizes) {
    Grid g(ni, nj);
    CaseDir dir;
    ASSERT_TRUE(write_surface_files(dir.root(), g.surface()).is_ok());
    for (const fs::path& path : {dir.turned(), dir.unturned()}) {
      const std::string text = read_file(path);
      EXPECT_EQ(text.size(), 180u + 84u * static_cast<std::size_t>(ni * nj))
          << path.filename() << " " << ni << " x " << nj;
      EXPECT_EQ(split_lines(text).size(), 11u + 2u * static_cast<std::size_t>(ni * nj));
    }
  }
}

TEST(VtkWriter, HeightsKeepTheirTwentyColumns) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  // NaN and the infinities are handed to the reference formatter. The literal 9999999.5f is
  // already 10000000 as a float, since floats have a spacing of 1 there and the tie goes to the
  // even neighbour; hence the exponent 7. The smallest denormal and the largest float take the
  // rounded scaling at both ends of the exponent range.
  const std::pair<float, const char*> cases[] = {
      {-0.0f, "       -0.000000E+00"},
      {0.0f, "        0.000000E+00"},
      {nan, "                 NaN"},
      {-nan, "                 NaN"},
      {inf, "            Infinity"},
      {-inf, "           -Infinity"},
      {-12.25f, "       -1.225000E+01"},
      {9999999.5f, "        1.000000E+07"},
      {1e-45f, "        1.401298E-45"},
      {std::numeric_limits<float>::max(), "        3.402823E+38"},
  };
  Grid g(static_cast<std::int32_t>(std::size(cases)), 1);
  for (std::size_t k = 0; k < std::size(cases); ++k)
    g.zg(static_cast<int>(k) + 1, 1) = cases[k].first;
  CaseDir dir;
  ASSERT_TRUE(write_surface_files(dir.root(), g.surface()).is_ok());
  const auto lines = split_lines(read_file(dir.unturned()));
  const std::size_t n = std::size(cases);
  for (std::size_t k = 0; k < n; ++k) {
    // Column 42 is where the height starts in a point line: two fields of 20 and a blank after
    // each. The writer copies these bytes from the height line, so both places must show the same
    // field.
    EXPECT_EQ(lines[6 + k].substr(42), cases[k].second) << "point line " << k;
    EXPECT_EQ(lines[11 + n + k], cases[k].second) << "scalar line " << k;
  }
}

// The turned file node by node against the turn and the centre, and the unturned file against
// the stored values, on a grid whose coordinates repeat only in places (and zeros of both signs).
TEST(VtkWriter, FilesFollowTheirPlacementNodeByNode) {
  const std::int32_t ni = 5;
  const std::int32_t nj = 4;
  Grid g(ni, nj);
  for (std::int32_t j = 1; j <= nj; ++j) {
    for (std::int32_t i = 1; i <= ni; ++i) {
      // Odd rows keep X = 10 * i and even rows add 1 (row 2) or 2 (row 4), so the X slot of a
      // column meets a new value in each row.
      if (j % 2 == 0) g.xg(i, j) = 10.0f * static_cast<float>(i) + 0.5f * static_cast<float>(j);
      // Y changes at column 3 and changes back at column 4, which breaks the run of equal values
      // inside a row.
      if (i == 3) g.yg(i, j) = g.yg(i, j) + 1.0f;
    }
  }
  // Column 1 holds 0, -0 and 0 in successive rows. The zeros compare equal as floats but differ in
  // their bits, and FieldSlot compares bits; comparing values would print row 2 without its minus
  // sign.
  g.xg(1, 1) = 0.0f;
  g.xg(1, 2) = -0.0f;
  g.xg(1, 3) = 0.0f;
  g.yg(2, 4) = -0.0f;
  g.rotation = Rotation{std::sin(0.7f), std::cos(0.7f)};
  // Near 512345 neighbouring floats are 1/32 apart, so adding the centre rounds. The expected
  // values below therefore have to use float arithmetic in the order of format_rows: turn first,
  // then add.
  g.xcentre = 512345.5f;
  g.ycentre = -7654321.0f;
  CaseDir dir;
  ASSERT_TRUE(write_surface_files(dir.root(), g.surface()).is_ok());
  const auto rot = split_lines(read_file(dir.turned()));
  const auto nrot = split_lines(read_file(dir.unturned()));
  ASSERT_EQ(rot.size(), nrot.size());
  const std::size_t n = static_cast<std::size_t>(ni * nj);

  std::size_t line = 6;
  for (std::int32_t j = 1; j <= nj; ++j) {
    for (std::int32_t i = 1; i <= ni; ++i, ++line) {
      float xr;
      float yr;
      rotate_node(g.rotation, g.xg(i, j), g.yg(i, j), xr, yr);
      const float x = xr + g.xcentre;
      const float y = yr + g.ycentre;
      // Parsing the printed number back checks it without the reference formatter. Seven
      // significant digits are off by at most half a unit in the last one, which is 5e-7 of the
      // value when the leading digits are 1.000000.
      const float shown = std::strtof(rot[line].substr(0, 20).c_str(), nullptr);
      EXPECT_NEAR(shown, x, 5e-7f * std::fabs(x)) << "node " << i << ", " << j;
      EXPECT_EQ(rot[line].substr(0, 41), formatted(x) + " " + formatted(y))
          << "node " << i << ", " << j;
      EXPECT_EQ(nrot[line].substr(0, 41), formatted(g.xg(i, j)) + " " + formatted(g.yg(i, j)))
          << "node " << i << ", " << j;
    }
  }
  // The files differ only in the first two fields of the point lines.
  for (std::size_t k = 0; k < rot.size(); ++k) {
    if (k >= 6 && k < 6 + n) {
      // From column 41 on come the blank and the height, which the turn does not touch.
      EXPECT_EQ(rot[k].substr(41), nrot[k].substr(41)) << "line " << k + 1;
      EXPECT_NE(rot[k].substr(0, 41), nrot[k].substr(0, 41)) << "line " << k + 1;
    } else {
      EXPECT_EQ(rot[k], nrot[k]) << "line " << k + 1;
    }
  }
}

// A grid of several row blocks even on one thread, coordinates that never repeat: each line
// against the reference formatter, and the same bytes with any thread count.
TEST(VtkWriter, RowBlocksGiveTheSameFilesWithAnyThreadCount) {
  // For one thread block_rows gives 16384 / 7 = 2340 rows, so emit_file has blocks of 2340, 2340
  // and 320 rows, which share one slot. For 16 threads it gives 5000 / 64 = 78 rows, hence 65
  // blocks in a ring of 64 slots, and the last block reuses slot 0. Changing the extents can lose
  // these cases.
  const std::int32_t ni = 7;
  const std::int32_t nj = 5000;
  Grid g(ni, nj);
  for (std::int32_t j = 1; j <= nj; ++j) {
    for (std::int32_t i = 1; i <= ni; ++i) {
      // Y keeps the constructor's -5 * j; X and the height are new at each node.
      g.xg(i, j) = 10.0f * static_cast<float>(i) + 0.001f * static_cast<float>(j);
      g.zg(i, j) = std::sin(static_cast<float>(i * 131 + j)) * 300.0f;
    }
  }
  g.rotation = Rotation{std::sin(0.3f), std::cos(0.3f)};
  g.xcentre = 352000.0f;
  CaseDir one;
  ASSERT_TRUE(write_surface_files(one.root(), g.surface(), 1).is_ok());
  const std::string rot = read_file(one.turned());
  const std::string nrot = read_file(one.unturned());
  const auto rot_lines = split_lines(rot);
  const auto nrot_lines = split_lines(nrot);
  const std::size_t n = static_cast<std::size_t>(ni) * nj;
  ASSERT_EQ(rot_lines.size(), 6 + n + 5 + n);
  std::size_t k = 0;
  for (std::int32_t j = 1; j <= nj; ++j) {
    for (std::int32_t i = 1; i <= ni; ++i, ++k) {
      float xr;
      float yr;
      rotate_node(g.rotation, g.xg(i, j), g.yg(i, j), xr, yr);
      const std::string z = formatted(g.zg(i, j));
      // A fatal assertion, so a systematic error is reported once and not for 35000 nodes.
      ASSERT_EQ(rot_lines[6 + k],
                formatted(xr + g.xcentre) + " " + formatted(yr + g.ycentre) + " " + z);
      ASSERT_EQ(nrot_lines[6 + k], formatted(g.xg(i, j)) + " " + formatted(g.yg(i, j)) + " " + z);
      ASSERT_EQ(rot_lines[11 + n + k], z);
      ASSERT_EQ(nrot_lines[11 + n + k], z);
    }
  }
  // The one-thread files were checked line by line above, so for the other counts comparing the
  // bytes is enough.
  for (int threads : {2, 3, 16}) {
    CaseDir dir;
    // The second run replaces an earlier pair: its kept names must all be gone afterwards.
    for (int run = 0; run < 2; ++run) {
      ASSERT_TRUE(write_surface_files(dir.root(), g.surface(), threads).is_ok());
    }
    // Comparing inside EXPECT_TRUE keeps a mismatch from printing two strings of about 2.9 MB
    // each.
    EXPECT_TRUE(read_file(dir.turned()) == rot) << threads << " threads";
    EXPECT_TRUE(read_file(dir.unturned()) == nrot) << threads << " threads";
    EXPECT_EQ(dir.tecplot_entries(), (std::vector<std::string>{"rough_nrot.vtk", "rough_rot.vtk"}));
  }
}

TEST(VtkWriter, CountsLongerThanTheirFieldsAreWrittenInFull) {
  // The 3 columns of an extent are a minimum: 1000 takes four, which makes the file one byte
  // longer than 180 + 84 * 2000. The node count 2000 still fits its 8 and 6 columns.
  Grid g(1000, 2);
  CaseDir dir;
  ASSERT_TRUE(write_surface_files(dir.root(), g.surface()).is_ok());
  const std::string text = read_file(dir.unturned());
  const auto lines = split_lines(text);
  EXPECT_EQ(lines[4], "DIMENSIONS 1000 002 001");
  EXPECT_EQ(lines[5], "POINTS 00002000 FLOAT");
  EXPECT_EQ(lines[6 + 2000 + 1], "POINT_DATA 002000");
  EXPECT_EQ(text.size(), 180u + 84u * 2000u + 1u);
}

TEST(VtkWriter, LongerEarlierFilesAreReplacedCompletely) {
  Grid g(3, 2);
  CaseDir fresh;
  ASSERT_TRUE(write_surface_files(fresh.root(), g.surface()).is_ok());
  CaseDir dir;
  // The new files have 684 bytes; if the earlier ones were overwritten in place without
  // truncation, their tails would remain.
  put_file(dir.turned(), std::string(200000, 'x'));
  put_file(dir.unturned(), std::string(200000, 'y'));
  ASSERT_TRUE(write_surface_files(dir.root(), g.surface()).is_ok());
  EXPECT_EQ(read_file(dir.turned()), read_file(fresh.turned()));
  EXPECT_EQ(read_file(dir.unturned()), read_file(fresh.unturned()));
  EXPECT_EQ(dir.tecplot_entries(), (std::vector<std::string>{"rough_nrot.vtk", "rough_rot.vtk"}));
}

TEST(VtkWriter, MissingTecplotDirectoryFailsAndCreatesNothing) {
  Grid g(3, 2);
  CaseDir dir(false);
  Status st = write_surface_files(dir.root(), g.surface());
  ASSERT_FALSE(st.is_ok());
  EXPECT_EQ(st.exit_status(), kExitIo);
  EXPECT_EQ(st.report(),
            (dir.root() / "tecplot").string() + ": cannot open: No such file or directory");
  // The missing directory is reported, not created.
  EXPECT_TRUE(fs::is_empty(dir.root()));
}

// Write calls that give up part-way, in either file: nothing of the attempt may remain.
TEST(VtkWriter, FailedWriteKeepsTheEarlierFiles) {
  struct Case {
    const char* name;
    long fail_after;     // bytes accepted in total before the failure
    std::size_t chunk;   // most bytes taken by one call
    int err;             // errno of the failure, 0 for a call that takes nothing
    bool earlier_files;  // outputs of an earlier run in tecplot/
    bool in_second;      // whether the failure falls in the second file
  };
  Grid g(40, 30);  // 100980 bytes per file
  // Limits above this value fall in the second file, as the bytes are counted over both. With
  // file_size + 4096 the second file has taken its 180 bytes of fixed text and 3916 bytes of point
  // lines when the failure comes.
  const long file_size = 180 + 84 * 1200;
  const Case cases[] = {
      {"full device at once", 0, 1 << 20, ENOSPC, true, false},
      {"full device in the first file", 50000, 1 << 20, ENOSPC, true, false},
      {"short writes, then an I/O error", 30000, 777, EIO, true, false},
      {"full device in the second file", file_size + 4096, 1 << 20, ENOSPC, true, true},
      {"no progress", 1000, 1 << 20, 0, false, false},
      {"full device, no earlier files", file_size + 1, 1 << 20, ENOSPC, false, true},
  };
  for (const Case& c : cases)
    for (int threads : {1, 16}) {
      SCOPED_TRACE(std::string(c.name) + ", threads " + std::to_string(threads));
      CaseDir dir;
      if (c.earlier_files) put_earlier_pair(dir);
      // A plain counter is enough because the thread calling write_vtk_file makes the write calls,
      // whatever the number of formatting threads.
      long accepted = 0;
      WriteCall failing = [&](int fd, const char* data, std::size_t n) -> long {
        // Once the limit is reached each further call fails too, so a retry cannot succeed.
        if (accepted >= c.fail_after) {
          if (c.err == 0) return 0;
          errno = c.err;
          return -1;
        }
        // The call that meets the limit is cut short, so exactly fail_after bytes are accepted and
        // the next call fails. In the case with chunk 777 the earlier calls are short as well and
        // the rest has to be offered again.
        std::size_t take =
            std::min({n, c.chunk, static_cast<std::size_t>(c.fail_after - accepted)});
        long r = posix_write(fd, data, take);
        if (r > 0) accepted += r;
        return r;
      };
      Status st = write_surface_files(dir.root(), g.surface(), failing, threads);
      ASSERT_FALSE(st.is_ok());
      EXPECT_EQ(st.exit_status(), kExitIo);
      // The report names the final file, not the temporary that was being written.
      const fs::path named = c.in_second ? dir.unturned() : dir.turned();
      const std::string reason = c.err == 0 ? "no bytes accepted" : std::strerror(c.err);
      EXPECT_EQ(st.report(), named.string() + ": write failed: " + reason);
      expect_as_before(dir, c.earlier_files);
    }
}

// The turned file is replaced first; when the second rename fails the first is undone.
TEST(VtkWriter, PairIsReplacedTurnedFirstOrNotAtAll) {
  Grid g(3, 2);
  for (bool earlier_files : {true, false}) {
    SCOPED_TRACE(earlier_files ? "earlier files" : "no earlier files");
    for (bool second_fails : {false, true}) {
      CaseDir dir;
      if (earlier_files) put_earlier_pair(dir);
      std::vector<std::string> renamed;
      RenameCall spy = [&](const char* from, const char* to) {
        renamed.push_back(fs::path(to).filename().string());
        // Only the second call is refused, the one that puts the unturned file in place; the
        // renaming back that follows is the third call and goes through.
        if (second_fails && renamed.size() == 2) {
          errno = EACCES;
          return -1;
        }
        return ::rename(from, to);
      };
      Status st = write_surface_files(dir.root(), g.surface(), WriteCall(posix_write), spy);
      // Two entries even with earlier files present: keeping the earlier turned file aside does
      // not go through the RenameCall.
      std::vector<std::string> expected{"rough_rot.vtk", "rough_nrot.vtk"};
      // The undo renames the kept earlier file back; with none, the new one is removed.
      if (second_fails && earlier_files) expected.push_back("rough_rot.vtk");
      EXPECT_EQ(renamed, expected);
      if (!second_fails) {
        ASSERT_TRUE(st.is_ok()) << st.report();
        EXPECT_EQ(dir.tecplot_entries(),
                  (std::vector<std::string>{"rough_nrot.vtk", "rough_rot.vtk"}));
        continue;
      }
      EXPECT_EQ(st.report(), dir.unturned().string() + ": cannot replace: Permission denied");
      expect_as_before(dir, earlier_files);
    }
  }
}

// When the undo fails too, the report says the pair is mixed and where the earlier turned file
// is kept; the record of the commit that names it stays for the next run to put it back, and
// another write leaves it alone.
TEST(VtkWriter, FailedUndoReportsTheMixedPairAndKeepsTheEarlierFile) {
  Grid g(3, 2);
  CaseDir dir;
  put_earlier_pair(dir);
  int calls = 0;
  RenameCall refusing = [&](const char* from, const char* to) {
    // The first call replaces the turned file, the second fails for the unturned one, and the
    // third, which should put the turned one back, fails as well.
    if (++calls >= 2) {
      errno = EACCES;
      return -1;
    }
    return ::rename(from, to);
  };
  Status st = write_surface_files(dir.root(), g.surface(), WriteCall(posix_write), refusing);
  ASSERT_EQ(st.exit_status(), kExitIo);
  std::vector<std::string> entries = dir.tecplot_entries();
  // The kept copy, the record of the commit and the two outputs. The names are sorted and a dot
  // comes before letters, so the kept copy is entries[0].
  ASSERT_EQ(entries.size(), 4u);
  const fs::path kept = dir.root() / "tecplot" / entries[0];
  EXPECT_EQ(kept.extension(), ".kept");
  EXPECT_EQ(fs::path(entries[1]).extension(), ".rec");
  EXPECT_EQ(read_file(kept), "old turned\n");
  EXPECT_EQ(read_file(dir.unturned()), "old unturned\n");
  EXPECT_EQ(st.report(), dir.unturned().string() +
                             ": cannot replace: Permission denied; putting back the earlier " +
                             dir.turned().string() +
                             " failed too: Permission denied. The files are mixed: " +
                             dir.turned().string() + " new; " + dir.unturned().string() +
                             " as they were; the earlier files are kept (rough_rot.vtk as " +
                             kept.string() + "); the next run in this case puts them back");
  // The kept name carries the id of this process, which still runs, so remove_stale_temporaries
  // does not count the copy as stale.
  ASSERT_TRUE(write_surface_files(dir.root(), g.surface()).is_ok());
  EXPECT_EQ(read_file(kept), "old turned\n");
}

TEST(VtkWriter, ReplacedFilesKeepTheirPermissionBits) {
  Grid g(3, 2);
  CaseDir dir;
  put_file(dir.turned(), "old turned\n");
  put_file(dir.unturned(), "old unturned\n");
  // The modes 0600 and 0740 both differ from the 0644 that a new file gets under umask 022, so a
  // replacement that took the default mode would be noticed.
  fs::permissions(dir.turned(), fs::perms::owner_read | fs::perms::owner_write);
  fs::permissions(dir.unturned(), fs::perms::owner_all | fs::perms::group_read);
  // The umask belongs to the whole process; the former value is put back at the end of the test.
  // The earlier files have their modes set explicitly, so it does not alter them.
  mode_t mask = ::umask(022);
  ASSERT_TRUE(write_surface_files(dir.root(), g.surface()).is_ok());
  EXPECT_EQ(fs::status(dir.turned()).permissions(), fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_EQ(fs::status(dir.unturned()).permissions(), fs::perms::owner_all | fs::perms::group_read);
  // New files take the umask as usual.
  CaseDir fresh;
  ASSERT_TRUE(write_surface_files(fresh.root(), g.surface()).is_ok());
  EXPECT_EQ(fs::status(fresh.turned()).permissions(),
            fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
                fs::perms::others_read);
  ::umask(mask);
}

TEST(VtkWriter, ShortWritesStillGiveTheWholeFile) {
  Grid g(40, 30);
  CaseDir whole;
  ASSERT_TRUE(write_surface_files(whole.root(), g.surface()).is_ok());
  CaseDir dir;
  int calls = 0;
  // Successful calls take at most 999 bytes, so a file of 100980 bytes needs at least 102 of them,
  // with an interruption after each. write_all has to repeat an interrupted call from the same
  // byte and go on after a short one; skipping or repeating bytes would change the files.
  WriteCall stingy = [&](int fd, const char* data, std::size_t n) -> long {
    // Every other call is interrupted before it takes anything.
    if (++calls % 2 == 0) {
      errno = EINTR;
      return -1;
    }
    return posix_write(fd, data, std::min<std::size_t>(n, 999));
  };
  ASSERT_TRUE(write_surface_files(dir.root(), g.surface(), stingy).is_ok());
  EXPECT_EQ(read_file(dir.turned()), read_file(whole.turned()));
  EXPECT_EQ(read_file(dir.unturned()), read_file(whole.unturned()));
}

TEST(VtkWriter, FullDeviceReportsTheSystemsReason) {
  int full = ::open("/dev/full", O_WRONLY | O_CLOEXEC);
  if (full < 0) GTEST_SKIP() << "no /dev/full";
  Grid g(3, 2);
  CaseDir dir;
  put_file(dir.turned(), "old turned\n");
  // The descriptor passed in is ignored: the bytes go to /dev/full, which answers with ENOSPC, so
  // the reason in the report comes from a real system call and not from an errno set by the test.
  WriteCall to_full = [&](int, const char* data, std::size_t n) {
    return posix_write(full, data, n);
  };
  Status st = write_surface_files(dir.root(), g.surface(), to_full);
  ::close(full);
  ASSERT_FALSE(st.is_ok());
  EXPECT_EQ(st.report(), dir.turned().string() + ": write failed: No space left on device");
  EXPECT_EQ(read_file(dir.turned()), "old turned\n");
  // Only a turned file existed before, so it must be the only entry; an unturned file or a
  // temporary here would come from the failed run.
  EXPECT_EQ(dir.tecplot_entries(), std::vector<std::string>{"rough_rot.vtk"});
}

// A row wider than a one-thread block (16384 nodes) is a block of its own: the same files as
// on several threads, of the length the node count gives (the
// extent takes five columns of its three).
TEST(VtkWriter, RowsWiderThanABlockAreWrittenWhole) {
  // 16384 / 16385 is 0, which block_rows and blocks_per_write raise to 1: each row is a block and
  // each block a write group. Without that minimum the rows per block would be 0 and emit_file
  // would divide by it. Two rows give two blocks that, on one thread, take turns in a single slot.
  const std::int32_t ni = 16385;
  for (std::int32_t nj : {1, 2}) {
    Grid g(ni, nj);
    CaseDir one, many;
    ASSERT_TRUE(write_surface_files(one.root(), g.surface(), 1).is_ok());
    ASSERT_TRUE(write_surface_files(many.root(), g.surface(), 3).is_ok());
    const std::string turned = read_file(one.turned());
    EXPECT_EQ(turned.size(), 182u + 84u * static_cast<std::size_t>(ni * nj)) << nj << " rows";
    EXPECT_EQ(turned, read_file(many.turned()));
    EXPECT_EQ(read_file(one.unturned()), read_file(many.unturned()));
  }
}

}  // namespace
}  // namespace surfgen
