/*
 * Checks the setting of integer keys at two levels: update_keys on text held in memory, then
 * plan_config_update and update_config_file on real files in a scratch folder. Accepted edits in
 * the first table are compared byte for byte and then read back through surfgen's own lookup, so
 * the edit and the reader cannot drift apart. Refusals are matched on the reported text, and the
 * planning test also confirms that a regular file keeps its contents.
 */
#include "import/config_update.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <sstream>

#include "case_runner.h"
#include "config/keyword_file.h"

namespace surfgen::import {
namespace {

// Notes are handed over whatever the status is, so a caller can inspect them after a refusal too.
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
  // The lookup reports a key that no line holds through this flag, not through its status, so both
  // are checked. Console lines end in the local sink.
  int flag = 0;
  float v = -1.0f;
  EXPECT_TRUE(stringparser(key, buffer, flag, "PREPROC.CFG", console, v).is_ok());
  EXPECT_EQ(flag, 0) << key;
  return v;
}

TEST(UpdateKeys, ReplacesOnlyTheNumberOnTheLineSurfgenReads) {
  // Bytes around the number must survive, such as the comma, the comment and the CRLF in the
  // second row. Where nir stands on two lines only the first changes, and xnir does not count as
  // nir.
  const std::pair<std::string, std::string> table[] = {
      {"nir = 100\nnjr = 80\n", "nir = 812\nnjr = 640\n"},
      {"nir=1.0e2,  ! fine\r\nnjr 80\r\n", "nir=812,  ! fine\r\nnjr 640\r\n"},
      {"! header\nnjr: 8\ncofx = 5\nnir = 3\nnir = 4\n",
       "! header\nnjr: 640\ncofx = 5\nnir = 812\nnir = 4\n"},
      {"xnir = 5\nnir = 5\nnjr = 5", "xnir = 5\nnir = 812\nnjr = 640"},
      // A value from column 66 that runs past column 70 goes whole; one from column 68 fits.
      {std::string(59, ' ') + "nir = 12345678\nnjr = 80\n",
       std::string(59, ' ') + "nir = 812\nnjr = 640\n"},
      {std::string(61, ' ') + "nir = 5\nnjr = 8\n",
       std::string(61, ' ') + "nir = 812\nnjr = 640\n"},
  };
  for (const auto& [before, after] : table) {
    std::string text = before;
    // ASSERT leaves the whole test at the first refused row, since comparing its text would mean
    // nothing.
    ASSERT_TRUE(update(text).is_ok()) << before;
    EXPECT_EQ(text, after) << before;
    EXPECT_EQ(surfgen_reads(text, "nir"), 812.0f);
    EXPECT_EQ(surfgen_reads(text, "njr"), 640.0f);
  }
}

TEST(UpdateKeys, AppendsAbsentKeys) {
  // There is no newline at the end, so one has to be added before the first appended key;
  // otherwise the text would run on as "cofx = 5nir = 812".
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
  // The column rows follow from the indent: after 64 spaces and "nir = " the number starts in
  // column 71, already out of reach. After 62 spaces it starts in column 69, where 5 fits but 812
  // would end in column 71. In the last row nir is fine and the second key alone causes the
  // refusal.
  const std::pair<std::string, const char*> table[] = {
      {hundred, "preproc.cfg:100: 'nir' is not in the first 100 lines"},
      {"! nir and njr come from the raster\nnir = 5\n",
       "preproc.cfg:1: 'nir' is found first on this line"},
      {std::string(64, ' ') + "nir = 5\n", "preproc.cfg:1: 'nir' has no number within column 70"},
      {std::string(62, ' ') + "nir = 5\n", "preproc.cfg:1: 'nir' = 812 would reach past column 70"},
      // Bytes after the number that surfgen does not take as its end: the line would no longer
      // read, or read another value.
      {"nir = 97\xff\nnjr = 8\n",
       "preproc.cfg:1: 'nir' = 812 would not read back: surfgen would stop with: preproc.cfg:1:7: "
       "key 'nir': cannot read a number from '812\xff'"},
      {"nir = 5\nnjr = 80x\n", "preproc.cfg:2: 'njr' = 640 would not read back"},
  };
  for (const auto& [before, want] : table) {
    std::string text = before;
    Status s = update(text);
    ASSERT_FALSE(s.is_ok()) << before;
    // A substring match, so a row may give just the start of a longer message.
    EXPECT_NE(s.report().find(want), std::string::npos) << s.report();
  }
}

std::string contents(const std::filesystem::path& p) {
  // Binary mode keeps line endings as stored, so comparisons see the exact bytes.
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The user's file keeps its mode; a symbolic link stays one and its target is what changes.
TEST(UpdateConfigFile, KeepsTheModeAndFollowsALink) {
  namespace fs = std::filesystem;
  e2e::ScratchDir dir;
  fs::create_directory(dir.path() / "shared");
  const fs::path shared = dir.path() / "shared/preproc.cfg";
  std::ofstream(shared) << "nir = 1\nnjr = 1\n";
  fs::permissions(shared, fs::perms(0640));
  // The relative target is resolved from the link's own folder, not from the working directory.
  fs::create_symlink("shared/preproc.cfg", dir.path() / "preproc.cfg");
  std::vector<std::string> notes;
  ASSERT_TRUE(
      update_config_file(dir.path() / "preproc.cfg", {{"nir", 812}, {"njr", 640}}, notes).is_ok());
  // A rename onto the link's path would have put a regular file in its place.
  EXPECT_TRUE(fs::is_symlink(dir.path() / "preproc.cfg"));
  EXPECT_EQ(contents(shared), "nir = 812\nnjr = 640\n");
  EXPECT_EQ(fs::status(shared).permissions() & fs::perms::mask, fs::perms(0640));
  for (const auto& e : fs::directory_iterator(dir.path() / "shared"))
    EXPECT_EQ(e.path().filename(), "preproc.cfg");  // no temporary left
}

TEST(PlanConfigUpdate, RefusesBeforeAnythingIsWritten) {
  namespace fs = std::filesystem;
  e2e::ScratchDir dir;
  const fs::path cfg = dir.path() / "preproc.cfg";
  struct Row {
    const char* what;
    // Runs only after the previous row's entry is removed, so each row builds its own kind of cfg
    // at the same path.
    std::function<void()> make;
    std::string want;
  };
  const Row table[] = {
      {"read-only",
       [&] {
         // The contents go in before the mode is lowered, because a 0444 file could not normally
         // be opened for writing.
         std::ofstream(cfg) << "nir = 1\nnjr = 1\n";
         fs::permissions(cfg, fs::perms(0444));
       },
       "preproc.cfg: is read-only (mode 0444), so its keys are not set: make it writable"},
      {"dangling link", [&] { fs::create_symlink("nowhere.cfg", cfg); },
       "preproc.cfg: is a symbolic link to nowhere.cfg, which does not exist"},
      {"a folder", [&] { fs::create_directory(cfg); }, "preproc.cfg: is not a regular file"},
      {"comment naming the key",
       [&] { std::ofstream(cfg) << "! nir and njr from the raster\nnir = 1\nnjr = 1\n"; },
       "preproc.cfg:1: 'nir' is found first on this line"},
  };
  for (const Row& r : table) {
    SCOPED_TRACE(r.what);
    // Removes a link itself, not its target, and does nothing on the first pass, when cfg does not
    // exist yet.
    fs::remove_all(cfg);
    r.make();
    // is_regular_file follows links, so the dangling link and the folder both give false and skip
    // the comparison of contents below.
    const std::string before = fs::is_regular_file(cfg) ? contents(cfg) : "";
    std::vector<std::string> notes;
    ConfigChange change;
    Status s = plan_config_update(cfg, {{"nir", 812}, {"njr", 640}}, notes, change);
    ASSERT_FALSE(s.is_ok());
    EXPECT_EQ(s.exit_status(), kExitIo);
    EXPECT_NE(s.report().find(r.want), std::string::npos) << s.report();
    if (fs::is_regular_file(cfg)) {
      EXPECT_EQ(contents(cfg), before);
    }
    std::error_code ec;  // a link or a folder: left for remove_all
    fs::permissions(cfg, fs::perms(0644), fs::perm_options::replace | fs::perm_options::nofollow,
                    ec);
  }
}

}  // namespace
}  // namespace surfgen::import
