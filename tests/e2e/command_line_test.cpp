// The command line over the real binary: each row names the arguments, where the program is
// started, and the exact stdout, stderr and exit status. Only a run may write, and only its
// two output files.
#include "driver/command_line.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "case_runner.h"

namespace fs = std::filesystem;
using namespace surfgen::e2e;

namespace {

// Only read, never run in place: each test works on a scratch copy, while the expected stdout and
// output files come from here.
const fs::path kCase = fs::path(SURFGEN_SOURCE_DIR) / "tests/golden/blended_rotated_ibcs1";

// Stand-ins for texts the row cannot spell out.
const std::string kCaseStdout = "<the case's expected stdout>";
// Both placeholders must stay above kRows, which copies their values while it is initialised;
// namespace-scope objects in one source file are built in order of definition.
const std::string kUsage = "<usage>";

// One command line and all it may cause. name becomes part of the test's name, so it has to be
// unique in the table and made of letters and digits.
struct Row {
  const char* name;
  bool start_in_case;  // started in the case directory, else in the folder that holds it
  std::vector<std::string> args;
  int exit_status;
  std::string out;
  std::string err;
  // true: both .vtk files must be in case/tecplot afterwards; false: the tree must be unchanged.
  bool writes_outputs;
};
// googletest finds this by argument-dependent lookup, so it must share Row's namespace. Without
// it, a failing test would show the parameter as raw bytes.
void PrintTo(const Row& row, std::ostream* os) { *os << row.name; }

const Row kRows[] = {
    {"NoArgumentRunsHere", true, {}, 0, kCaseStdout, "", true},
    {"DirRunsThere", false, {"case"}, 0, kCaseStdout, "", true},
    {"DirWithSlashes", false, {"./case/"}, 0, kCaseStdout, "", true},
    {"DoubleDashThenDir", false, {"--", "case"}, 0, kCaseStdout, "", true},
    {"HelpLong", false, {"--help"}, 0, kUsage, "", false},
    {"HelpShort", false, {"-h"}, 0, kUsage, "", false},
    {"HelpWinsOverDir", false, {"case", "--help"}, 0, kUsage, "", false},
    {"Version", false, {"--version"}, 0, "surfgen " SURFGEN_VERSION "\n", "", false},
    {"UnknownOption",
     false,
     {"--verbose"},
     2,
     "",
     "surfgen: unknown option '--verbose'\n" + kUsage,
     false},
    {"UnknownShortOption",
     false,
     {"-x", "case"},
     2,
     "",
     "surfgen: unknown option '-x'\n" + kUsage,
     false},
    // Several directories are run in turn, each as if alone.
    {"TwoDirs", false, {"case", "./case"}, 0, kCaseStdout + kCaseStdout, "", true},
    {"EmptyDir", false, {""}, 2, "", "surfgen: empty case directory name\n" + kUsage, false},
    {"MissingDir",
     false,
     {"nowhere"},
     2,
     "",
     "surfgen: nowhere: cannot use as case directory: No such file or directory\n",
     false},
    // "-" is a name, and after "--" every argument is one.
    {"DashIsADir",
     false,
     {"-"},
     2,
     "",
     "surfgen: -: cannot use as case directory: No such file or directory\n",
     false},
    {"HelpAfterDoubleDashIsADir",
     false,
     {"--", "--help"},
     2,
     "",
     "surfgen: --help: cannot use as case directory: No such file or directory\n",
     false},
    {"VersionAfterDoubleDashIsADir",
     false,
     {"--", "--version"},
     2,
     "",
     "surfgen: --version: cannot use as case directory: No such file or directory\n",
     false},
    {"OptionAfterDoubleDashIsADir",
     false,
     {"--", "-x"},
     2,
     "",
     "surfgen: -x: cannot use as case directory: No such file or directory\n",
     false},
    {"SecondDoubleDashIsADir",
     false,
     {"--", "--"},
     2,
     "",
     "surfgen: --: cannot use as case directory: No such file or directory\n",
     false},
    {"DirThenDoubleDashThenDir",
     false,
     {"case", "--", "-"},
     2,
     kCaseStdout,
     "surfgen: -: cannot use as case directory: No such file or directory\n"
     "surfgen: cases that failed: - (exit status 2)\n",
     true},
    // A name's bytes that are not printable ASCII are shown escaped, alone or among others.
    {"MissingDirWithAControlByte",
     false,
     {"no\x1b[2Jwhere"},
     2,
     "",
     "surfgen: no\\x1b[2Jwhere: cannot use as case directory: No such file or directory\n",
     false},
    {"MissingDirWithAControlByteBetweenDirs",
     false,
     {"case", "no\x1b[2Jwhere"},
     2,
     kCaseStdout,
     "surfgen: no\\x1b[2Jwhere: cannot use as case directory: No such file or directory\n"
     "surfgen: cases that failed: no\\x1b[2Jwhere (exit status 2)\n",
     true},
    {"MissingDirBetweenDirs",
     false,
     {"case", "nowhere", "case/"},
     2,
     kCaseStdout + kCaseStdout,
     "surfgen: nowhere: cannot use as case directory: No such file or directory\n"
     "surfgen: cases that failed: nowhere (exit status 2)\n",
     true},
    {"FileAsDir",
     false,
     {"case/korvel.cfg"},
     2,
     "",
     "surfgen: case/korvel.cfg: cannot use as case directory: Not a directory\n",
     false},
};

std::string expand(std::string text) {
  const std::string usage(surfgen::usage_text());
  const std::string case_stdout = read_file(kCase / "expected/stdout");
  for (auto at = text.find(kCaseStdout); at != std::string::npos; at = text.find(kCaseStdout, at)) {
    text.replace(at, kCaseStdout.size(), case_stdout);
    at += case_stdout.size();
  }
  if (auto at = text.find(kUsage); at != std::string::npos) text.replace(at, kUsage.size(), usage);
  return text;
}

class CommandLine : public testing::TestWithParam<Row> {};

TEST_P(CommandLine, GivesExactStreamsAndStatus) {
  const Row& row = GetParam();
  ScratchDir scratch;
  // The snapshots cover this parent folder, so a file written beside the case directory is noticed
  // as well as one inside it.
  const fs::path top = scratch.path() / "top";
  fs::create_directories(top);
  fs::copy(kCase, top / "case", fs::copy_options::recursive);
  // Must go before the snapshot, so that the run starts without the answers and they are not
  // counted among its files.
  fs::remove_all(top / "case/expected");
  const Snapshot before = snapshot(top);

  CaseRun run = run_in(SURFGEN_BINARY, row.start_in_case ? top / "case" : top, 60, row.args);

  EXPECT_EQ(run.exit_status, row.exit_status);
  EXPECT_EQ(run.out, expand(row.out));
  EXPECT_EQ(run.err, expand(row.err));
  Snapshot want = before;
  if (row.writes_outputs) {
    for (const char* name : {"rough_rot.vtk", "rough_nrot.vtk"}) {
      // Keys are relative to top, hence the "case/" prefix even when the program started inside
      // the case. The assignment adds the file or replaces the bytes of one already there.
      want[std::string("case/tecplot/") + name] = read_file(kCase / "expected" / name);
    }
  }
  const Snapshot after = snapshot(top);
  // Equal sizes, together with each wanted name being found below, rule out stray files. This
  // check does not stop the test, so the loop can still name what is missing.
  EXPECT_EQ(after.size(), want.size()) << "files created or removed";
  for (const auto& [name, bytes] : want) {
    auto it = after.find(name);
    // Has to be fatal: the next line dereferences the iterator.
    ASSERT_NE(it, after.end()) << name << " missing";
    // Compared as a bool so that a mismatch does not print two whole output files.
    EXPECT_TRUE(it->second == bytes) << name << " differs";
  }
}

INSTANTIATE_TEST_SUITE_P(Rows, CommandLine, testing::ValuesIn(kRows),
                         [](const testing::TestParamInfo<Row>& info) {
                           // Yields names such as
                           // Rows/CommandLine.GivesExactStreamsAndStatus/HelpLong, which can be
                           // picked with a test filter.
                           return std::string(info.param.name);
                         });

// A failure report names the file under the case directory as the user gave it: failures of
// opening and reading, and those found after reading (grid order, a degenerate cell).
TEST(CommandLineReports, NameFilesUnderTheGivenDir) {
  struct Spoil {
    const char* source;   // golden case copied to top/case
    const char* removed;  // taken out of it, or nullptr
    // The start of stderr, not all of it; entries that stop at "node (" or "the height at" leave
    // the details open.
    const char* report;
  };
  // The first three break a working case by removing something; the last two already fail as they
  // stand. A missing roug.dat is expected to be reported at its first record, not as a failure to
  // open.
  const Spoil spoils[] = {
      {"blended_rotated_ibcs1", "preproc.cfg",
       "surfgen: case/preproc.cfg: cannot open: No such file or directory\n"},
      {"blended_rotated_ibcs1", "topography/roug.dat",
       "surfgen: case/topography/roug.dat:1: node record 1 of 168:"},
      {"blended_rotated_ibcs1", "tecplot",
       "surfgen: case/tecplot: cannot open: No such file or directory\n"},
      {"fine_grid_north_row_first_exit2", nullptr, "surfgen: case/topography/roug.dat: node ("},
      {"degenerate_cell_stops_run_exit2", nullptr,
       "surfgen: case/topography/roug.dat: the height at"},
  };
  for (const Spoil& s : spoils) {
    // The null check matters: streaming or appending a null C string is undefined.
    SCOPED_TRACE(std::string(s.source) + " " + (s.removed ? s.removed : ""));
    ScratchDir scratch;
    const fs::path top = scratch.path() / "top";
    fs::create_directories(top);
    fs::copy(fs::path(SURFGEN_SOURCE_DIR) / "tests/golden" / s.source, top / "case",
             fs::copy_options::recursive);
    // remove_all, since the entry may be a file or, like tecplot, a directory with contents.
    if (s.removed != nullptr) fs::remove_all(top / "case" / s.removed);
    // Started one level up, so the "case/" in each report can only come from the argument.
    CaseRun run = run_in(SURFGEN_BINARY, top, 60, {"case"});
    EXPECT_EQ(run.exit_status, 2);
    // rfind with position 0 tries a match at the very start only, which makes this a prefix test.
    EXPECT_EQ(run.err.rfind(s.report, 0), 0u) << run.err;
  }
}

// The usage and the version line that cannot reach standard output are a failure, not exit 0.
TEST(CommandLineReports, TextToAFullStdoutFails) {
  for (const char* arg : {"--help", "--version"}) {
    SCOPED_TRACE(arg);
    ScratchDir scratch;
    RunOptions options;
    // Writes to /dev/full fail with ENOSPC, the source of the "No space left on device" below.
    // With buffered output that error may surface only at the flush, so the program has to check
    // that too.
    options.stdout_to = StdoutTo::full_device;
    options.args = {arg};
    // No case is copied in: both options are answered without one.
    CaseRun run = run_in(SURFGEN_BINARY, scratch.path(), options);
    EXPECT_EQ(run.exit_status, 2);
    EXPECT_EQ(run.err, "surfgen: standard output: write failed: No space left on device\n");
  }
}

}  // namespace
