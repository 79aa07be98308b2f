#include "import/config_update.h"

#include <gtest/gtest.h>

#include <sstream>

#include "config/keyword_file.h"

namespace surfgen::import {
namespace {

Status update(std::string& text, std::vector<std::string>* notes = nullptr) {
  std::vector<std::string> n;
  Status s = update_keys(text, {{"nir", 812}, {"njr", 640}}, "preproc.cfg", n);
  if (notes != nullptr) *notes = n;
  return s;
}

// What surfgen reads for key from text.
float surfgen_reads(const std::string& text, const char* key) {
  LineBuffer buffer;
  fill_line_buffer(text, buffer);
  std::ostringstream sink;
  Console console(sink);
  int flag = 0;
  float v = -1.0f;
  EXPECT_TRUE(stringparser(key, buffer, flag, "PREPROC.CFG", console, v).is_ok());
  EXPECT_EQ(flag, 0) << key;
  return v;
}

TEST(UpdateKeys, ReplacesOnlyTheNumberOnTheLineSurfgenReads) {
  const std::pair<std::string, std::string> table[] = {
      {"nir = 100\nnjr = 80\n", "nir = 812\nnjr = 640\n"},
      {"nir=1.0e2,  ! fine\r\nnjr 80\r\n", "nir=812,  ! fine\r\nnjr 640\r\n"},
      {"! header\nnjr: 8\ncofx = 5\nnir = 3\nnir = 4\n",
       "! header\nnjr: 640\ncofx = 5\nnir = 812\nnir = 4\n"},
      {"xnir = 5\nnir = 5\nnjr = 5", "xnir = 5\nnir = 812\nnjr = 640"},
  };
  for (const auto& [before, after] : table) {
    std::string text = before;
    ASSERT_TRUE(update(text).is_ok()) << before;
    EXPECT_EQ(text, after) << before;
    EXPECT_EQ(surfgen_reads(text, "nir"), 812.0f);
    EXPECT_EQ(surfgen_reads(text, "njr"), 640.0f);
  }
}

TEST(UpdateKeys, AppendsAbsentKeys) {
  std::string text = "cofx = 5";
  std::vector<std::string> notes;
  ASSERT_TRUE(update(text, &notes).is_ok());
  EXPECT_EQ(text, "cofx = 5\nnir = 812\nnjr = 640\n");
  EXPECT_EQ(notes, (std::vector<std::string>{"nir = 812 appended as line 2",
                                             "njr = 640 appended as line 3"}));
  std::string empty;
  ASSERT_TRUE(update(empty).is_ok());
  EXPECT_EQ(empty, "nir = 812\nnjr = 640\n");
}

TEST(UpdateKeys, RefusesWhatSurfgenWouldNotReadBack) {
  std::string hundred;
  for (int k = 0; k < 100; ++k) hundred += "! comment\n";
  const std::pair<std::string, const char*> table[] = {
      {hundred, "preproc.cfg:100: 'nir' is not in the first 100 lines"},
      {"! nir and njr come from the raster\nnir = 5\n",
       "preproc.cfg:1: 'nir' is found first on this line"},
      {std::string(64, ' ') + "nir = 5\n", "preproc.cfg:1: 'nir' has no number within column 70"},
      {std::string(62, ' ') + "nir = 5\n", "preproc.cfg:1: 'nir' = 812 would reach past column 70"},
  };
  for (const auto& [before, want] : table) {
    std::string text = before;
    Status s = update(text);
    ASSERT_FALSE(s.is_ok()) << before;
    EXPECT_NE(s.report().find(want), std::string::npos) << s.report();
  }
}

}  // namespace
}  // namespace surfgen::import
