/*
 * These tests pin down how the keyword reader turns configuration text into numbers, first on text
 * held in memory and then on files in a scratch directory. The in-memory tests fill a LineBuffer,
 * run stringparser through one helper and compare the four things a lookup yields: status, error
 * flag, value and console text. The file tests load through load_keyword_file and then check
 * either the buffer's lines or a lookup in it. Expected reports and warnings are compared as exact
 * text, so a change in wording, spacing or column counting shows up here.
 */
#include "config/keyword_file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "support/scratch_dir.h"

namespace surfgen {
namespace {

namespace fs = std::filesystem;

// The outcome of one lookup: its status, error flag, value and console text.
struct Lookup {
  // The starting values are ones a finished lookup would not leave by chance: stringparser sets
  // the flag to 0 or 1, so -1 means it was never written, and -12345 lets a test prove that a
  // failed read did not touch the value.
  Status status = Status::ok();
  int error_flag = -1;
  float value = -12345.0f;
  std::string console;
};

// Runs stringparser against a string stream instead of the real output. The label appears in both
// the not-found line and the read report, so tests that expect another file name there must pass
// it.
Lookup look_up(const LineBuffer& buffer, std::string_view key,
               std::string_view label = "PREPROC.CFG") {
  std::ostringstream out;
  Lookup r;
  {
    // The inner scope ends the console's life before the stream is read, so the text is taken
    // after its destructor has run.
    Console console(out);
    r.status = stringparser(key, buffer, r.error_flag, label, console, r.value);
  }
  r.console = out.str();
  return r;
}

// A fresh buffer for each call means no line of an earlier case can satisfy a later lookup. The
// text goes through fill_line_buffer, so the limits of 70 columns and 100 lines apply here as they
// do to a file.
Lookup look_up_text(std::string_view text, std::string_view key) {
  LineBuffer buffer;
  fill_line_buffer(text, buffer);
  return look_up(buffer, key);
}

// The three ways a lookup can end. An absent key is not a failed status: it is told by the error
// flag alone, while a key whose number cannot be read fails the status and leaves the flag at 0.
enum class Outcome { value, not_found, read_fails };

// Each row is a one-line file, so a column in a report can be counted straight from the string.
TEST(Stringparser, LineTable) {
  struct Case {
    const char* line;
    const char* key;
    Outcome outcome;
    float value;         // for Outcome::value
    const char* report;  // for Outcome::read_fails
  };
  // For "nig = 101m" the key takes columns 0 to 2, column 3 is skipped and the first numeric
  // character is at 6, reported 1-based as 7. The letter e belongs to the numeric set, which is
  // why "size" stops the search before 101 is reached; the report then names the whole word. "NaN"
  // holds no numeric character, so the report shows what is left from the '=' in column 5. For
  // "nig5 = 7 nig" the 5 is the one skipped character, so the value is 7.
  const Case cases[] = {
      {"nig = 101", "nig", Outcome::value, 101.0f, ""},
      {"nig=101", "nig", Outcome::value, 101.0f, ""},
      {"nig 101", "nig", Outcome::value, 101.0f, ""},
      {"   nig = 101", "nig", Outcome::value, 101.0f, ""},
      {"xmin = -2.5e2", "xmin", Outcome::value, -250.0f, ""},
      {"nig = 101 ! rot and nig", "nig", Outcome::value, 101.0f, ""},
      {"my_nig = 7", "nig", Outcome::value, 7.0f, ""},
      {"nig101", "nig", Outcome::not_found, 0, ""},
      {"xcentrem = 5", "xcentre", Outcome::not_found, 0, ""},
      {"NIG = 101", "nig", Outcome::not_found, 0, ""},
      {"nig = 101m", "nig", Outcome::read_fails, 0,
       "PREPROC.CFG:1:7: key 'nig': cannot read a number from '101m'"},
      {"nig = size 101", "nig", Outcome::read_fails, 0,
       "PREPROC.CFG:1:7: key 'nig': cannot read a number from 'size'"},
      {"nig =", "nig", Outcome::read_fails, 0,
       "PREPROC.CFG:1:5: key 'nig': cannot read a number from '='"},
      // Only the outer sides count: the left of the first occurrence, the right of the last.
      {"xnig nig = 4", "nig", Outcome::not_found, 0, ""},
      {"nig = 4 nigx", "nig", Outcome::not_found, 0, ""},
      // ... and the value field starts after the first occurrence, whatever follows it.
      {"nigx nig = 4", "nig", Outcome::value, 4.0f, ""},
      {"nig5 = 7 nig", "nig", Outcome::value, 7.0f, ""},
      // The skipped character is any character, and only one.
      {"ymin: -25", "ymin", Outcome::value, -25.0f, ""},
      {"ibcs\t0", "ibcs", Outcome::value, 0.0f, ""},
      {"nig1 101", "nig", Outcome::not_found, 0, ""},
      {"(nig)5", "nig", Outcome::value, 5.0f, ""},
      {"nig=-5", "nig", Outcome::value, -5.0f, ""},
      {"nig==5", "nig", Outcome::value, 5.0f, ""},
      // What may follow the number, and what may not.
      {"nig = 101\r", "nig", Outcome::value, 101.0f, ""},
      {"nig = 101,5", "nig", Outcome::value, 101.0f, ""},
      {"nig = 101/", "nig", Outcome::value, 101.0f, ""},
      {"nig = 101\t! size", "nig", Outcome::value, 101.0f, ""},
      {"nig = 101)", "nig", Outcome::read_fails, 0,
       "PREPROC.CFG:1:7: key 'nig': cannot read a number from '101)'"},
      {"nig = 101;", "nig", Outcome::read_fails, 0,
       "PREPROC.CFG:1:7: key 'nig': cannot read a number from '101;'"},
      {"nig = 1.5e", "nig", Outcome::read_fails, 0,
       "PREPROC.CFG:1:7: key 'nig': cannot read a number from '1.5e'"},
      {"nig = 1.2.3", "nig", Outcome::read_fails, 0,
       "PREPROC.CFG:1:7: key 'nig': cannot read a number from '1.2.3'"},
      {"nig = 2*5", "nig", Outcome::read_fails, 0,
       "PREPROC.CFG:1:7: key 'nig': cannot read a number from '2*5'"},
      {"nig = 1d3", "nig", Outcome::read_fails, 0,
       "PREPROC.CFG:1:7: key 'nig': cannot read a number from '1d3'"},
      // Accepted forms and magnitudes.
      {"nig = +5", "nig", Outcome::value, 5.0f, ""},
      {"nig = .5", "nig", Outcome::value, 0.5f, ""},
      {"nig = 5.", "nig", Outcome::value, 5.0f, ""},
      {"nig = 2.0E-4", "nig", Outcome::value, 2.0e-4f, ""},
      {"nig = 1.5e3", "nig", Outcome::value, 1500.0f, ""},
      {"nig = 9.7", "nig", Outcome::value, 9.7f, ""},
      {"nig = 1e-50", "nig", Outcome::value, 0.0f, ""},
      {"nig = 1e-40", "nig", Outcome::value, 1e-40f, ""},
      {"nig = 3.4028235e38", "nig", Outcome::value, 3.4028235e38f, ""},
      {"nig = 1e39", "nig", Outcome::read_fails, 0,
       "PREPROC.CFG:1:7: key 'nig': cannot read a number from '1e39'"},
      {"nig = -", "nig", Outcome::read_fails, 0,
       "PREPROC.CFG:1:7: key 'nig': cannot read a number from '-'"},
      {"nig = .", "nig", Outcome::read_fails, 0,
       "PREPROC.CFG:1:7: key 'nig': cannot read a number from '.'"},
      {"nig = e5", "nig", Outcome::read_fails, 0,
       "PREPROC.CFG:1:7: key 'nig': cannot read a number from 'e5'"},
      {"nig = NaN", "nig", Outcome::read_fails, 0,
       "PREPROC.CFG:1:5: key 'nig': cannot read a number from '= NaN'"},
  };
  // The trace names the row, since the assertions below are shared by the whole table. A failing
  // ASSERT leaves the test at once, so rows after it are not run, while a failing EXPECT lets the
  // loop go on.
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string("line '") + c.line + "', key " + c.key);
    Lookup r = look_up_text(c.line, c.key);
    switch (c.outcome) {
      case Outcome::value:
        ASSERT_TRUE(r.status.is_ok()) << r.status.report();
        EXPECT_EQ(r.error_flag, 0);
        // Exact comparison works because the expected literals are floats too: 9.7 must become the
        // float nearest to 9.7. The table also relies on this at the edges, where 1e-50 becomes 0,
        // 1e-40 stays a subnormal number and 3.4028235e38 is still in range, but 1e39 is a failed
        // read.
        EXPECT_EQ(r.value, c.value);
        EXPECT_EQ(r.console, "");
        break;
      case Outcome::not_found:
        ASSERT_TRUE(r.status.is_ok());
        EXPECT_EQ(r.error_flag, 1);
        // The message starts with a blank and names the key and the label, and nothing else may be
        // on the console.
        EXPECT_EQ(r.console, std::string(" ERROR! : ") + c.key + " not found in PREPROC.CFG\n");
        break;
      case Outcome::read_fails:
        ASSERT_FALSE(r.status.is_ok());
        // An unreadable number shares its exit status with files that cannot be opened; the report
        // text tells them apart.
        EXPECT_EQ(r.status.exit_status(), kExitIo);
        EXPECT_EQ(r.status.report(), c.report);
        EXPECT_EQ(r.value, -12345.0f) << "the value is left alone";
        EXPECT_EQ(r.console, "");
        break;
    }
  }
}

// Checks the two position functions directly, without reading a number, so a wrong column can be
// told from a wrong conversion.
TEST(FindKey, LineAndValueColumnsStringparserUses) {
  LineBuffer buffer;
  fill_line_buffer("! header\nxnig = 4\n nig=12.5e1, ! a\nnig 3\n", buffer);
  const KeyPosition at = find_key("nig", buffer);
  EXPECT_EQ(at.line, 3);
  EXPECT_EQ(at.column, 1u);
  EXPECT_EQ(at.count, 2);
  EXPECT_EQ(value_columns(buffer.line(3), at.column, 3),
            std::make_pair(std::size_t{5}, std::size_t{11}));
  EXPECT_EQ(find_key("njg", buffer).line, 0);
  // Only the one character after the key is skipped blindly: "nig==7" reads from the second '='.
  fill_line_buffer("nig==7", buffer);
  EXPECT_EQ(value_columns(buffer.line(1), 0, 3), std::make_pair(std::size_t{5}, std::size_t{6}));
  fill_line_buffer("nig = ! none", buffer);
  // A comment after the key is not treated specially, so a letter within it can be taken for the
  // start of the number.
  EXPECT_EQ(value_columns(buffer.line(1), 0, 3),
            std::make_pair(std::size_t{11}, std::size_t{12}));  // the e of "none"
}

TEST(Stringparser, NotFoundLineNamesKeyAndLabel) {
  // A new buffer is all blanks, so the lookup finds nothing without any text being loaded.
  LineBuffer buffer;
  Lookup r = look_up(buffer, "nig", "KORVEL.CFG");
  EXPECT_EQ(r.error_flag, 1);
  EXPECT_EQ(r.console, " ERROR! : nig not found in KORVEL.CFG\n");
  // The size is counted as the leading blank, 36 characters of message and the line end, which
  // also rules out trailing padding.
  EXPECT_EQ(r.console.size(), 1u + 36u + 1u);
}

TEST(Stringparser, RepeatedKeyTakesFirstLineAndWarns) {
  std::string text;
  for (int k = 1; k <= 45; ++k) {
    if (k == 3)
      text += "rot = 30\n";
    else if (k == 40)
      text += "  rot = 60   ! a second value\n";
    else
      text += "other = " + std::to_string(k) + "\n";
  }
  Lookup r = look_up_text(text, "rot");
  ASSERT_TRUE(r.status.is_ok());
  EXPECT_EQ(r.error_flag, 0);
  EXPECT_EQ(r.value, 30.0f);
  // The warnings are not errors: the flag stays 0. The number is written in a padded field, and
  // the blanks before and after it are part of the expected text.
  EXPECT_EQ(r.console,
            " WARNING : more than one instance of 'rot' in PREPROC.CFG\n"
            " Value of 'rot' taken to be    30.0000000    \n");
}

// The reader has no notion of comment lines, so a '!' or '#' in front does not hide a key.
TEST(Stringparser, CommentLineNamingKeyIsChosen) {
  // The comment comes first, so its own value field decides.
  Lookup r = look_up_text("! nig was 21 in the first trials\nnig = 9.7\n", "nig");
  ASSERT_TRUE(r.status.is_ok());
  EXPECT_EQ(r.value, 21.0f);
  EXPECT_EQ(r.console,
            " WARNING : more than one instance of 'nig' in PREPROC.CFG\n"
            " Value of 'nig' taken to be    21.0000000    \n");

  // A comment with no number after the key: the read fails and no warning is written.
  r = look_up_text("# nig\nnig = 101\n", "nig");
  ASSERT_FALSE(r.status.is_ok());
  EXPECT_EQ(r.status.exit_status(), kExitIo);
  // The key begins at column 2, so the value field begins at 2 + 3 + 1 = 6, which is reported as
  // column 7. The good number on the next line is not tried.
  EXPECT_EQ(r.status.report(), "PREPROC.CFG:1:7: key 'nig': cannot read a number from ''");
  EXPECT_EQ(r.console, "");
}

// Covers keys on later lines, leading tabs and the end of the line. A tab counts as one column: in
// "\t nig:   = text" the word starts at index 11 and is reported as 12.
TEST(Stringparser, UnreadableReportNamesLineAndColumn) {
  // The column (1-based) is where the text named begins, or for a blank value where the
  // value would begin: just past the key and the one character skipped.
  const std::pair<std::string, const char*> cases[] = {
      {"! header\n\n# nig\nnig = 101\n",
       "PREPROC.CFG:3:7: key 'nig': cannot read a number from ''"},
      {"\n   nig:", "PREPROC.CFG:2:8: key 'nig': cannot read a number from ''"},
      {"\n   nig =     ", "PREPROC.CFG:2:8: key 'nig': cannot read a number from '='"},
      {"\t nig:   = text\n", "PREPROC.CFG:1:12: key 'nig': cannot read a number from 'text'"},
      {"\t nig:   = abc\n", "PREPROC.CFG:1:10: key 'nig': cannot read a number from '= abc'"},
      {"rot = 1\n  nig = x101m\n", "PREPROC.CFG:2:9: key 'nig': cannot read a number from 'x101m'"},
      {std::string(67, ' ') + "nig", "PREPROC.CFG:1:71: key 'nig': cannot read a number from ''"},
      {std::string(66, ' ') + "nig=", "PREPROC.CFG:1:71: key 'nig': cannot read a number from ''"},
  };
  // In the last two rows the key ends in column 70 or 69. Both report column 71, one past the
  // line, since the start of the value field is held at the line's end even when key and skipped
  // character would reach beyond it.
  for (const auto& [text, report] : cases) {
    SCOPED_TRACE(text);
    Lookup r = look_up_text(text, "nig");
    ASSERT_FALSE(r.status.is_ok());
    EXPECT_EQ(r.status.report(), report);
  }
}

// A line is cut before the search, so text past column 70 can neither supply a key nor complete a
// number.
TEST(Stringparser, Column70) {
  // The number starts at column 67 and is cut after column 70.
  std::string line = std::string(60, ' ') + "nig = 12345";
  // Sixty blanks and "nig = " put the first digit at column 67, leaving room for 1234. The
  // shortened number is read without any warning.
  Lookup r = look_up_text(line, "nig");
  ASSERT_TRUE(r.status.is_ok()) << r.status.report();
  EXPECT_EQ(r.value, 1234.0f);

  // A key ending in column 70 stands as a word; its value field is empty.
  r = look_up_text(std::string(67, ' ') + "nig", "nig");
  ASSERT_FALSE(r.status.is_ok());
  // The flag of 0 shows that the key was found and that the failure came from its empty value
  // field.
  EXPECT_EQ(r.error_flag, 0);

  // A key standing only past column 70 is not there.
  r = look_up_text(std::string(68, '-') + "  nig = 5", "nig");
  ASSERT_TRUE(r.status.is_ok());
  EXPECT_EQ(r.error_flag, 1);
  // ... nor is one cut by column 70.
  r = look_up_text(std::string(68, ' ') + "nig = 5", "nig");
  EXPECT_EQ(r.error_flag, 1);
}

TEST(Stringparser, OnlyFirstHundredLinesCount) {
  std::string text;
  for (int k = 1; k <= 99; ++k) text += "filler\n";
  Lookup r = look_up_text(text + "nig = 100\n", "nig");
  EXPECT_EQ(r.value, 100.0f);
  r = look_up_text(text + "filler\nnig = 101\n", "nig");
  EXPECT_EQ(r.error_flag, 1);
}

// Gives each file test its own scratch directory, since a fixture object is built anew for every
// test.
class KeywordFile : public ::testing::Test {
 protected:
  fs::path write(const std::string& name, const std::string& content) {
    fs::path p = dir_ / name;
    // Binary mode keeps "\r\n" and '\n' as written. The temporary stream closes at the end of the
    // statement, so the content is on file before the path is returned.
    std::ofstream(p, std::ios::binary) << content;
    return p;
  }

  ScratchDir scratch_;
  // Must stay declared after scratch_, because members are initialised in declaration order and
  // this one takes its path from it.
  fs::path dir_ = scratch_.path();
};

TEST_F(KeywordFile, LoadsLinesCutAndPadded) {
  std::string long_line = std::string(69, 'x') + "YZ past column 70";
  fs::path p = write("k.cfg", "\tnig = 5\n" + long_line + "\n\nlast line, no line end");
  LineBuffer buffer;
  ASSERT_TRUE(load_keyword_file(p, true, buffer).is_ok());
  EXPECT_EQ(buffer.line(1), "\tnig = 5" + std::string(62, ' '));
  EXPECT_EQ(buffer.line(2), long_line.substr(0, 70));
  EXPECT_EQ(buffer.line(3), std::string(70, ' '));
  EXPECT_EQ(buffer.line(4), "last line, no line end" + std::string(48, ' '));
  for (int k = 5; k <= kBufferLines; ++k) EXPECT_EQ(buffer.line(k), std::string(70, ' '));
}

// The '\r' remains in the buffer, so it must neither spoil a number it follows, as in "njg=7", nor
// join onto a key.
TEST_F(KeywordFile, CrlfFileReadsNormally) {
  fs::path p = write("k.cfg", "! comment\r\nnig = 101\r\nnjg=7\r\nrot\r\n");
  LineBuffer buffer;
  ASSERT_TRUE(load_keyword_file(p, true, buffer).is_ok());
  EXPECT_EQ(look_up(buffer, "nig").value, 101.0f);
  EXPECT_EQ(look_up(buffer, "njg").value, 7.0f);
  // The carriage return is no word character: the key still stands as a word.
  Lookup r = look_up(buffer, "rot");
  EXPECT_EQ(r.error_flag, 0);
  // Found but unreadable: nothing except the carriage return and blanks follows "rot".
  EXPECT_FALSE(r.status.is_ok());
}

TEST_F(KeywordFile, EmptyFileFindsNothing) {
  LineBuffer buffer;
  ASSERT_TRUE(load_keyword_file(write("k.cfg", ""), true, buffer).is_ok());
  Lookup r = look_up(buffer, "nig", "KORVEL.CFG");
  EXPECT_EQ(r.error_flag, 1);
  EXPECT_EQ(r.console, " ERROR! : nig not found in KORVEL.CFG\n");
}

// One buffer serves several loads, so a short file must leave nothing of a longer one behind. The
// first file also has 150 lines, to show that the surplus is dropped without an error.
TEST_F(KeywordFile, ReloadReplacesEveryLine) {
  std::string many;
  for (int k = 1; k <= 150; ++k) many += "nig = " + std::to_string(k) + " and some more text\n";
  LineBuffer buffer;
  ASSERT_TRUE(load_keyword_file(write("a.cfg", many), true, buffer).is_ok());
  EXPECT_EQ(buffer.line(100).substr(0, 9), "nig = 100");
  ASSERT_TRUE(load_keyword_file(write("b.cfg", "rot = 1\n"), true, buffer).is_ok());
  EXPECT_EQ(look_up(buffer, "nig").error_flag, 1);
  for (int k = 2; k <= kBufferLines; ++k) EXPECT_EQ(buffer.line(k), std::string(70, ' '));
}

// The stale line put in first would reveal a load that returns early without clearing the buffer.
TEST_F(KeywordFile, AbsentFile) {
  LineBuffer buffer;
  fill_line_buffer("stale = 1", buffer);

  // Optional: created empty, and nothing of the earlier content stays.
  fs::path optional = dir_ / "korvel.cfg";
  ASSERT_TRUE(load_keyword_file(optional, false, buffer).is_ok());
  ASSERT_TRUE(fs::exists(optional));
  EXPECT_EQ(fs::file_size(optional), 0u);
  EXPECT_EQ(buffer.line(1), std::string(70, ' '));

  // An existing optional file is read, not truncated.
  write("korvel.cfg", "nig = 3\n");
  ASSERT_TRUE(load_keyword_file(optional, false, buffer).is_ok());
  EXPECT_EQ(look_up(buffer, "nig").value, 3.0f);

  // Required: a report naming the file and the reason.
  fs::path required = dir_ / "." / "preproc.cfg";
  // The path contains a "." step that the expected report lacks, so the report has to name the
  // path in normalised form.
  Status s = load_keyword_file(required, true, buffer);
  ASSERT_FALSE(s.is_ok());
  EXPECT_EQ(s.exit_status(), kExitIo);
  EXPECT_EQ(s.report(),
            (dir_ / "preproc.cfg").string() + ": cannot open: No such file or directory");
  // A failed required load must not leave an empty file behind, or the next run would find the
  // file present.
  EXPECT_FALSE(fs::exists(required));

  // A missing directory is no absent file that could be created.
  s = load_keyword_file(dir_ / "missing" / "korvel.cfg", false, buffer);
  ASSERT_FALSE(s.is_ok());
  EXPECT_EQ(s.exit_status(), kExitIo);
  EXPECT_NE(s.report().find("missing/korvel.cfg: cannot open: No such file or directory"),
            std::string::npos)
      << s.report();
}

// A directory, a FIFO and an endless device must be refused before any reading starts; reading
// /dev/zero to its end would never finish. The two optional ones also show that must_exist being
// false does not relax this.
TEST_F(KeywordFile, OnlyRegularFilesAreRead) {
  fs::create_directory(dir_ / "preproc.cfg");
  ASSERT_EQ(mkfifo((dir_ / "korvel.cfg").c_str(), 0600), 0);  // no writer: a read would wait
  const std::pair<fs::path, bool> inputs[] = {
      {dir_ / "preproc.cfg", true}, {dir_ / "korvel.cfg", false}, {"/dev/zero", false}};
  for (const auto& [path, must_exist] : inputs) {
    LineBuffer buffer;
    // Starts as true so that the check below proves the function writes false on failure.
    bool created = true;
    Status s = load_keyword_file(path, must_exist, buffer, &created);
    EXPECT_EQ(s.exit_status(), kExitIo);
    EXPECT_EQ(s.report(), path.string() + ": cannot open: not a regular file");
    EXPECT_FALSE(created);
  }
}

}  // namespace
}  // namespace surfgen
