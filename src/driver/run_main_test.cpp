#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "driver/run_driver.h"
#include "support/scratch_dir.h"

namespace surfgen {
namespace {

namespace fs = std::filesystem;

class RunMain : public ::testing::Test {
 protected:
  void write(const char* name, const std::string& text) {
    std::ofstream(dir_ / name, std::ios::binary) << text;
  }
  ScratchDir scratch_;
  fs::path dir_ = scratch_.path();
};

// Both streams into one: the console must be complete before the report starts.
TEST_F(RunMain, ConsoleGoesOutBeforeTheReport) {
  write("korvel.cfg", "nig = 9\nnjg = 8\nibcs = 0\n");  // preproc.cfg is missing
  std::ostringstream both;
  EXPECT_EQ(run_main(both, both, dir_), 2);
  const std::string report =
      "surfgen: " + (dir_ / "preproc.cfg").string() + ": cannot open: No such file or directory\n";
  const std::string text = both.str();
  ASSERT_GT(text.size(), report.size());
  EXPECT_EQ(text.substr(text.size() - report.size()), report);
  EXPECT_NE(text.find(" TALVO KORVEL surface generator \n"), std::string::npos);
}

TEST_F(RunMain, ReportsShowControlBytesEscaped) {
  write("korvel.cfg", std::string("nig = 17\x01\x1b[2J\x7f\n", 15));
  std::ostringstream out, err;
  EXPECT_EQ(run_main(out, err, dir_), 2);
  EXPECT_NE(err.str().find("17\\x01\\x1b[2J\\x7f"), std::string::npos) << err.str();
  EXPECT_EQ(escape_report(std::string("a\0b\tc\nd\xc3\xa9", 9)), "a\\x00b\\x09c\nd\\xc3\\xa9");
}

TEST_F(RunMain, ConsoleThatCannotBeWrittenEndsTheRunWithAReport) {
  write("korvel.cfg", "");
  std::ostream broken(nullptr);  // every write fails
  std::ostringstream err;
  EXPECT_EQ(run_main(broken, err, dir_), 2);
  EXPECT_EQ(err.str(), "surfgen: standard output: write failed: stream error\n");
  EXPECT_EQ(fs::file_size(dir_ / "korvel.cfg"), 0u);  // the run ended at the banner
  EXPECT_FALSE(fs::exists(dir_ / "preproc.cfg"));
}

// A 4 x 4 surface over a 3 x 3 fine grid whose middle node has no data: every node's cell has
// that corner.
void write_missing_middle_case(const fs::path& dir) {
  fs::create_directories(dir / "topography");
  fs::create_directories(dir / "tecplot");
  std::ofstream(dir / "korvel.cfg") << "nig = 5\nnjg = 5\nibcs = 0\n";
  std::ofstream(dir / "preproc.cfg")
      << "nir = 3\nnjr = 3\ncofx = 10\ncofy = 10\nxmin = -20\nxmax = 20\nymin = -20\n"
         "ymax = 20\nalfalayer = 0\nnpassfilter = 1\nrot = 270\nxcentre = 0\nycentre = 0\n";
  std::ofstream(dir / "topography/roug.dat")
      << "-30 -30 1\n0 -30 2\n30 -30 3\n-30 0 4\n0 0 -999.0\n30 0 6\n-30 30 7\n0 30 8\n"
         "30 30 9\n";
}

// Notes go to the error stream after the closing line, each with the prefix that every line
// of a finished run's error stream has; a failed run gives its report alone.
TEST_F(RunMain, NotesFollowTheClosingLineOfAFinishedRunOnly) {
  write_missing_middle_case(dir_);
  const ThreadSetting threads{2, "SURFGEN_THREADS='x' is not a positive count; using 2"};
  std::ostringstream both;
  EXPECT_EQ(run_main(both, both, dir_, threads), 0);
  const std::string text = both.str();
  EXPECT_EQ(text.rfind("surfgen: note: SURFGEN_THREADS='x' is not a positive count; using 2\n", 0),
            0u);
  const std::string end =
      " -----------------------------Done--------------------------\n"
      "surfgen: note: 16 surface nodes lie on terrain cells with a missing height (-999.0) at a "
      "corner; they got the missing height -999.0\n";
  ASSERT_GT(text.size(), end.size());
  EXPECT_EQ(text.substr(text.size() - end.size()), end);

  fs::remove_all(dir_ / "tecplot");
  std::ostringstream out, err;
  EXPECT_EQ(run_main(out, err, dir_), 2);
  EXPECT_EQ(err.str(), "surfgen: " + (dir_ / "tecplot").string() +
                           ": cannot open: No such file or directory\n");
}

}  // namespace
}  // namespace surfgen
