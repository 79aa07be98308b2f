/*
 * Checks read_run_parameters by the three things it gives back: the console text, the returned
 * Status and the filled RunParameters. The tests derive their files from two complete key lists by
 * changing, dropping or repeating entries, and run() then keeps the results in the fixture.
 * Console text is compared in full, so a changed blank, an extra line or another order of the echo
 * fails. A missing key or an integer out of range puts its reason on the console, while a
 * preproc.cfg or a number that cannot be read puts it in the status report and leaves the console
 * empty.
 */
#include "config/run_parameters.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "support/scratch_dir.h"

namespace surfgen {
namespace {

namespace fs = std::filesystem;

using Keys = std::vector<std::pair<std::string, std::string>>;  // key, value text, in file order

const Keys kKorvel = {{"nig", "17"}, {"njg", "13"}, {"ibcs", "1"}};
// Every preproc.cfg key, for any ibcs.
const Keys kPreproc = {{"nim", "9"},           {"njm", "9"},           {"nir", "14"},
                       {"njr", "12"},          {"cofx", "50.0"},       {"cofy", "40.0"},
                       {"xmin", "-700.0"},     {"xmax", "500.0"},      {"ymin", "-450.0"},
                       {"ymax", "600.0"},      {"alfalayer", "200.0"}, {"npassfilter", "2"},
                       {"rot", "30.0"},        {"xcentre", "352000"},  {"ycentre", "4125000"},
                       {"xcentrem", "352050"}, {"ycentrem", "4125020"}};

// Changes entries already in the list and adds none: a key that is absent leaves the list as it
// was. Second instances are therefore made with emplace_back. The list is taken by value, so the
// shared constants stay intact.
Keys with(Keys keys, const std::string& key, const std::string& value) {
  for (auto& kv : keys) {
    if (kv.first == key) kv.second = value;
  }
  return keys;
}

Keys without(Keys keys, const std::string& key) {
  std::erase_if(keys, [&](const auto& kv) { return kv.first == key; });
  return keys;
}

std::string file_text(const Keys& keys) {
  std::string s = "! written by the test\n";
  for (const auto& [k, v] : keys) s += k + " = " + v + "\n";
  return s;
}

class RunParametersTest : public ::testing::Test {
 protected:
  // The stream is a temporary that closes at the end of the statement, so the content is on disk
  // before run() opens the file. Binary mode keeps the line feeds as given.
  void write(const std::string& name, const std::string& content) {
    std::ofstream(dir_ / name, std::ios::binary) << content;
  }
  void write_case(const Keys& korvel, const Keys& preproc) {
    write("korvel.cfg", file_text(korvel));
    write("preproc.cfg", file_text(preproc));
  }

  // Runs the reader; keeps its console text in console_ and its result in params_.
  Status run() {
    // params_ is reset first, so values from an earlier run in the same test cannot satisfy a
    // later check. The inner block ends the Console before out is read, so the text is taken only
    // once its destructor has run.
    std::ostringstream out;
    params_ = RunParameters();
    Status s = Status::ok();
    {
      Console console(out);
      s = read_run_parameters(dir_, console, params_);
    }
    console_ = out.str();
    return s;
  }

  // Must stay declared before dir_, whose initializer calls scratch_.path(): members are
  // initialized in order of declaration.
  ScratchDir scratch_;
  fs::path dir_ = scratch_.path();
  std::string console_;
  RunParameters params_;
};

TEST_F(RunParametersTest, EchoIbcs1WithMesoscaleBlock) {
  write_case(kKorvel, without(kPreproc, "npassfilter"));  // not looked up for ibcs = 1
  Status s = run();
  ASSERT_TRUE(s.is_ok()) << s.report();
  // The echo has an order of its own: nim and njm come first in the file but are shown in the
  // mesoscale block, after ycentre.
  EXPECT_EQ(console_,
            " nir          =         14\n"
            " njr          =         12\n"
            " cofx         =      50.00\n"
            " cofy         =      40.00\n"
            " xmin         =    -700.00\n"
            " xmax         =     500.00\n"
            " ymin         =    -450.00\n"
            " ymax         =     600.00\n"
            " rot          =       30.0\n"
            " xcentre      =   352000.0\n"
            " ycentre      =  4125000.0\n"
            " --------------------------\n"
            " MESOSCALE\n"
            " --------------------------\n"
            " nim          =          9\n"
            " njm          =          9\n"
            " alfalayer    =      200.0\n"
            " xcentrem     =   352050.0\n"
            " ycentrem     =  4125020.0\n"
            "\n");
  EXPECT_EQ(params_.nig, 17);
  EXPECT_EQ(params_.njg, 13);
  EXPECT_EQ(params_.ibcs, 1);
  EXPECT_EQ(params_.nim, 9);
  // Exact comparison works here because whole numbers below 2^24 = 16777216 have an exact float
  // value.
  EXPECT_EQ(params_.ycentre, 4125000.0f);
  EXPECT_EQ(params_.xcentrem, 352050.0f);
}

TEST_F(RunParametersTest, EchoIbcs0FieldsAndWarnings) {
  // These three keys are not looked up for ibcs = 0, so the run succeeds without them.
  Keys preproc = without(without(without(kPreproc, "nim"), "njm"), "xcentrem");
  preproc = with(preproc, "nir", "101.9");
  preproc = with(preproc, "cofx", "25");
  preproc = with(preproc, "cofy", "0.125");  // a tie on the exact binary value: to even
  // Rounds to zero at two decimals but keeps its sign, hence -0.00 in the echo. The xcentre value
  // does the same at one decimal.
  preproc = with(preproc, "xmin", "-0.001");
  // The number field is ten characters wide. 100000000.00 needs twelve, so the echo shows ten
  // asterisks in its place.
  preproc = with(preproc, "xmax", "1.0e8");
  // The nearest float is -10000000, again twelve characters with its sign and two decimals.
  preproc = with(preproc, "ymin", "-9999999.99");
  preproc = with(preproc, "ymax", "0.005");  // just below 0.005 as a float
  preproc = with(preproc, "xcentre", "-0.04");
  // Becomes 100000000.0 as a float, eleven characters at one decimal. The 4125000.0 of the other
  // tests needs nine and fits.
  preproc = with(preproc, "ycentre", "99999999.9");
  preproc.emplace_back("rot", "60");  // second instance: the first one counts
  write_case(with(kKorvel, "ibcs", "0"), preproc);
  Status s = run();
  ASSERT_TRUE(s.is_ok()) << s.report();
  EXPECT_EQ(console_,
            " WARNING : more than one instance of 'rot' in PREPROC.CFG\n"
            " Value of 'rot' taken to be    30.0000000    \n"
            " nir          =        101\n"
            " njr          =         12\n"
            " cofx         =      25.00\n"
            " cofy         =       0.12\n"
            " xmin         =      -0.00\n"
            " xmax         = **********\n"
            " ymin         = **********\n"
            " ymax         =       0.00\n"
            " rot          =       30.0\n"
            " xcentre      =       -0.0\n"
            " ycentre      = **********\n"
            "\n");
  // Fifteen characters up to the equals sign, one blank, then the ten-character number field.
  EXPECT_EQ(std::string(" cofx         =      25.00").size(), 26u);
  EXPECT_EQ(params_.nir, 101);
  EXPECT_EQ(params_.xmax, 1.0e8f) << "the stored value is not affected";
}

TEST_F(RunParametersTest, EchoIbcs2ReadsNoModeKeys) {
  Keys preproc;
  for (const auto& kv : kPreproc) {
    if (kv.first != "nim" && kv.first != "njm" && kv.first != "npassfilter" &&
        kv.first != "xcentrem" && kv.first != "ycentrem")
      preproc.push_back(kv);
  }
  write_case(with(kKorvel, "ibcs", "2"), preproc);
  Status s = run();
  ASSERT_TRUE(s.is_ok()) << s.report();
  // alfalayer is in the file and is looked up in this mode, as StopMessageOfEveryKey shows, yet it
  // has no echo line: only the mesoscale block of ibcs = 1 shows it.
  EXPECT_EQ(console_,
            " nir          =         14\n"
            " njr          =         12\n"
            " cofx         =      50.00\n"
            " cofy         =      40.00\n"
            " xmin         =    -700.00\n"
            " xmax         =     500.00\n"
            " ymin         =    -450.00\n"
            " ymax         =     600.00\n"
            " rot          =       30.0\n"
            " xcentre      =   352000.0\n"
            " ycentre      =  4125000.0\n"
            "\n");
}

// Leaves out one key at a time and expects the stop to name that key and its file. Modes are
// varied because some keys are looked up only for certain ibcs values, such as npassfilter for 0
// and nim for 1.
TEST_F(RunParametersTest, StopMessageOfEveryKey) {
  struct Case {
    const char* key;
    const char* ibcs;  // a mode in which the key is looked up
  };
  const Case cases[] = {
      {"nig", "1"},  {"njg", "1"},     {"ibcs", "1"},    {"nim", "1"},       {"njm", "1"},
      {"nir", "2"},  {"njr", "0"},     {"cofx", "1"},    {"cofy", "2"},      {"xmin", "0"},
      {"xmax", "1"}, {"ymin", "2"},    {"ymax", "0"},    {"alfalayer", "2"}, {"npassfilter", "0"},
      {"rot", "1"},  {"xcentre", "0"}, {"ycentre", "2"}, {"xcentrem", "1"},  {"ycentrem", "1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string("without ") + c.key + ", ibcs = " + c.ibcs);
    // Empties the directory for each case. Otherwise the preproc.cfg of an earlier case would
    // still be there when a korvel.cfg key is tested.
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    Keys korvel = with(kKorvel, "ibcs", c.ibcs);
    // Tells which file the key belongs to, and with it the label expected in the message. It
    // searches the list before the key is taken out.
    bool in_korvel = false;
    for (const auto& kv : korvel) in_korvel |= kv.first == c.key;
    write("korvel.cfg", file_text(without(korvel, c.key)));
    // A failure in korvel.cfg comes before preproc.cfg is opened: leave it absent then.
    if (!in_korvel) write("preproc.cfg", file_text(without(kPreproc, c.key)));

    Status s = run();
    ASSERT_FALSE(s.is_ok());
    EXPECT_EQ(s.exit_status(), kExitStopped);
    // The reason is already on the console, so the report stays empty and is not given twice.
    EXPECT_EQ(s.report(), "");
    std::string label = in_korvel ? "KORVEL.CFG" : "PREPROC.CFG";
    // No echo line precedes the error, even when only ycentrem is missing: the echo starts after
    // the lookups have succeeded.
    EXPECT_EQ(console_, std::string(" ERROR! : ") + c.key + " not found in " + label + "\n" +
                            " Error parsing '" + c.key + "'! Aborting\n");
  }
}

// npassfilter is left out on purpose. The stop over it proves that 0.9 was taken as mode 0, and
// the checks below it show that values read before a stop stay in params_.
TEST_F(RunParametersTest, IntegerKeysTruncateTowardZero) {
  // ibcs = 0.9 is mode 0, which needs npassfilter.
  write_case({{"nig", "101.9"}, {"njg", "-1.5"}, {"ibcs", "0.9"}},
             without(with(kPreproc, "njr", "-7.99"), "npassfilter"));
  Status s = run();
  EXPECT_EQ(s.exit_status(), kExitStopped);
  EXPECT_EQ(console_,
            " ERROR! : npassfilter not found in PREPROC.CFG\n"
            " Error parsing 'npassfilter'! Aborting\n");
  EXPECT_EQ(params_.nig, 101);
  EXPECT_EQ(params_.njg, -1);
  EXPECT_EQ(params_.ibcs, 0);
  EXPECT_EQ(params_.njr, -7);
}

// Integer values pass through single precision before the range check, so the limits are those of
// the nearest float and not of the text.
TEST_F(RunParametersTest, IntegerRange) {
  struct Case {
    const char* value;
    bool valid;
    std::int32_t stored;  // when valid
    // Begins with the blanks of the number field: two before a positive value, one before a
    // negative value, whose sign takes the other place.
    const char* shown;    // the value as the Invalid line shows it
  };
  // Floats are 128 apart just below 2^31 and 256 apart just above it. So -2147483648.9 rounds to
  // -2^31, which still fits, while -2147483904 is the next float below and does not. The minimum
  // is written as -2147483647 - 1 because 2147483648 is too large for an int literal.
  const Case cases[] = {
      {"3e9", false, 0, "  3.00000000E+09"},        {"2147483648", false, 0, "  2.14748365E+09"},
      {"2147483520", true, 2147483520, ""},  // the largest float below 2^31
      {"-2147483648.9", true, -2147483647 - 1, ""}, {"-2147483904", false, 0, " -2.14748390E+09"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string("nig = ") + c.value);
    write_case(with(kKorvel, "nig", c.value), kPreproc);
    Status s = run();
    if (c.valid) {
      ASSERT_TRUE(s.is_ok()) << s.report();
      // A negative or huge nig still passes: the reader checks only that the number fits its type,
      // not that it makes a usable grid.
      EXPECT_EQ(params_.nig, c.stored);
    } else {
      ASSERT_FALSE(s.is_ok());
      EXPECT_EQ(s.exit_status(), kExitStopped);
      EXPECT_EQ(s.report(), "");
      EXPECT_EQ(console_, std::string(" Invalid integer value for 'nig' (must fit a 4-byte "
                                      "signed integer): ") +
                              c.shown + "\n");
    }
  }

  // The Invalid line comes after the key's warning lines, and no later key is looked up.
  Keys preproc = with(kPreproc, "njr", "-1e10");
  preproc.emplace_back("njr", "5");
  // With cofx missing, a reader that went on after njr would add a not found line to the console
  // text.
  write_case(kKorvel, without(preproc, "cofx"));
  Status s = run();
  EXPECT_EQ(s.exit_status(), kExitStopped);
  EXPECT_EQ(console_,
            " WARNING : more than one instance of 'njr' in PREPROC.CFG\n"
            " Value of 'njr' taken to be   -1.00000000E+10\n"
            " Invalid integer value for 'njr' (must fit a 4-byte signed integer):  "
            "-1.00000000E+10\n");
}

// The nir in korvel.cfg must not stand in for the one missing from preproc.cfg. The comment line
// naming nig and njg must not count as a second instance, which would add warning lines.
TEST_F(RunParametersTest, KeysAreSearchedInTheirOwnFileOnly) {
  write("korvel.cfg", file_text(kKorvel) + "nir = 14\n");
  write("preproc.cfg", file_text(without(kPreproc, "nir")) + "! nig = 17, njg = 13\n");
  Status s = run();
  EXPECT_EQ(s.exit_status(), kExitStopped);
  EXPECT_EQ(console_,
            " ERROR! : nir not found in PREPROC.CFG\n"
            " Error parsing 'nir'! Aborting\n");
}

TEST_F(RunParametersTest, AbsentKorvelIsCreatedEmpty) {
  // Creating the file does not by itself fail the run. The search of the empty file then stops at
  // nig, so the exit status is that of a missing key and the report only carries the note.
  Status s = run();  // neither file exists
  EXPECT_EQ(s.exit_status(), kExitStopped);
  EXPECT_EQ(s.report(),
            (dir_ / "korvel.cfg").string() + ": the file was absent and has been created empty");
  EXPECT_EQ(console_,
            " ERROR! : nig not found in KORVEL.CFG\n"
            " Error parsing 'nig'! Aborting\n");
  ASSERT_TRUE(fs::exists(dir_ / "korvel.cfg"));
  EXPECT_EQ(fs::file_size(dir_ / "korvel.cfg"), 0u);
  // The stop over nig comes before preproc.cfg is reached.
  EXPECT_FALSE(fs::exists(dir_ / "preproc.cfg"));

  // Now it is there, empty: the same stop, and no note.
  console_.clear();
  s = run();
  EXPECT_EQ(s.exit_status(), kExitStopped);
  EXPECT_EQ(s.report(), "");
}

// Unlike korvel.cfg, an absent preproc.cfg counts as a file failure: another exit status, with the
// system's reason in the report.
TEST_F(RunParametersTest, AbsentPreprocIsAnIoFailure) {
  write("korvel.cfg", file_text(kKorvel));
  Status s = run();
  ASSERT_FALSE(s.is_ok());
  EXPECT_EQ(s.exit_status(), kExitIo);
  EXPECT_EQ(s.report(),
            (dir_ / "preproc.cfg").string() + ": cannot open: No such file or directory");
  EXPECT_EQ(console_, "");
}

TEST_F(RunParametersTest, UnreadableNumbersAreIoFailures) {
  struct Case {
    const char* key;
    const char* value;
    const char* place;  // line and column of the value in preproc.cfg
  };
  const Case cases[] = {{"xmax", "1e39", "9:8"}, {"rot", "30deg", "14:7"}, {"nir", "-1e39", "4:7"}};
  for (const auto& [key, value, place] : cases) {
    SCOPED_TRACE(std::string(key) + " = " + value);
    Keys preproc = with(kPreproc, key, value);
    // Goes to the end of the file, so the expected place also shows that the first instance is the
    // one read.
    preproc.emplace_back(key, "1");  // a second instance: still no warning lines
    write_case(kKorvel, preproc);
    Status s = run();
    ASSERT_FALSE(s.is_ok());
    EXPECT_EQ(s.exit_status(), kExitIo);
    EXPECT_EQ(s.report(), std::string("PREPROC.CFG:") + place + ": key '" + key +
                              "': cannot read a number from '" + value + "'");
    EXPECT_EQ(console_, "");
  }
}

}  // namespace
}  // namespace surfgen
