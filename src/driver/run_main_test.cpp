#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "driver/run_driver.h"

namespace surfgen {
namespace {

namespace fs = std::filesystem;

class RunMain : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string templ = (fs::temp_directory_path() / "surfgen_main_XXXXXX").string();
    ASSERT_NE(::mkdtemp(templ.data()), nullptr);
    dir_ = templ;
  }
  void TearDown() override { fs::remove_all(dir_); }
  void write(const char* name, const std::string& text) {
    std::ofstream(dir_ / name, std::ios::binary) << text;
  }
  fs::path dir_;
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

}  // namespace
}  // namespace surfgen
