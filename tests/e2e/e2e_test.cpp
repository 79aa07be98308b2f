// Every case directory with an expected/ folder: exact stdout, exit status and output files.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <sstream>
#include <tuple>

#include "case_runner.h"

namespace fs = std::filesystem;
using namespace surfgen::e2e;

namespace {

std::vector<fs::path> case_dirs() {
  std::vector<fs::path> dirs;
  std::stringstream roots(SURFGEN_CASE_ROOTS);
  std::string root;
  while (std::getline(roots, root, ':')) {
    if (!fs::is_directory(root)) continue;
    for (const auto& entry : fs::directory_iterator(root)) {
      if (fs::is_directory(entry.path() / "expected")) dirs.push_back(entry.path());
    }
  }
  std::sort(dirs.begin(), dirs.end());
  return dirs;
}

// Each case with the default thread count (unset) and with 1, 2, 3 and 16 threads: the same
// bytes, exit status and console order whatever the count.
class CaseTest : public testing::TestWithParam<std::tuple<fs::path, std::string>> {};

TEST_P(CaseTest, MatchesExpectedBytes) {
  const fs::path dir = std::get<0>(GetParam());
  const fs::path expected = dir / "expected";
  ScratchDir scratch;
  CaseRun run = run_case(SURFGEN_BINARY, dir, scratch, std::get<1>(GetParam()));

  EXPECT_EQ(run.exit_status, std::stoi(read_file(expected / "exit_status")));
  EXPECT_EQ(run.out, read_file(expected / "stdout"));
  if (fs::exists(expected / "stderr")) {
    EXPECT_EQ(run.err, read_file(expected / "stderr"));
  } else if (run.exit_status == 2) {
    EXPECT_FALSE(run.err.empty()) << "an exit status of 2 carries an error report";
  } else {
    EXPECT_EQ(run.err, "");
  }

  // tecplot/ afterwards: the files it held before, plus the outputs the case expects.
  surfgen::e2e::Snapshot want = run.tecplot_before;
  for (const char* name : {"rough_rot.vtk", "rough_nrot.vtk"}) {
    if (fs::exists(expected / name)) want[name] = read_file(expected / name);
  }
  for (const auto& [name, bytes] : want) {
    auto it = run.tecplot_after.find(name);
    ASSERT_NE(it, run.tecplot_after.end()) << "tecplot/" << name << " missing";
    EXPECT_TRUE(it->second == bytes) << "tecplot/" << name << " differs";
  }
  EXPECT_EQ(run.tecplot_after.size(), want.size()) << "stray files in tecplot/";
}

std::string case_name(const testing::TestParamInfo<std::tuple<fs::path, std::string>>& info) {
  const fs::path& dir = std::get<0>(info.param);
  const std::string& threads = std::get<1>(info.param);
  std::string name = dir.parent_path().filename().string() + "_" + dir.filename().string() +
                     "_threads_" + (threads.empty() ? "default" : threads);
  std::replace_if(
      name.begin(), name.end(), [](char c) { return !std::isalnum(static_cast<unsigned char>(c)); },
      '_');
  return name;
}

INSTANTIATE_TEST_SUITE_P(Cases, CaseTest,
                         testing::Combine(testing::ValuesIn(case_dirs()),
                                          testing::Values("", "1", "2", "3", "16")),
                         case_name);

// A bad number in the middle of a terrain file, and another after it: the report names the
// first, whatever the thread count, after exactly the same console lines.
TEST(ThreadCounts, MidFileFailureGivesTheSameReport) {
  const fs::path source = fs::path(SURFGEN_CASE_ROOTS_OWN) / "turned_blend_ibcs1";
  ScratchDir base;
  const fs::path broken = base.path() / "broken";
  fs::copy(source, broken, fs::copy_options::recursive);
  fs::remove_all(broken / "expected");
  std::string text = read_file(broken / "topography/roug.dat");
  auto line_start = [&](int line) {
    std::size_t at = 0;
    for (int k = 1; k < line; ++k) at = text.find('\n', at) + 1;
    return at;
  };
  text.insert(line_start(1201), "1.0.0 ");
  text.insert(line_start(777), "351000.0 4124000.0 7.5q\n");
  {
    std::ofstream out(broken / "topography/roug.dat", std::ios::binary | std::ios::trunc);
    out << text;
  }
  std::string first_err;
  std::string first_out;
  for (const char* threads : {"1", "2", "3", "16"}) {
    SCOPED_TRACE(threads);
    ScratchDir scratch;
    CaseRun run = run_case(SURFGEN_BINARY, broken, scratch, threads);
    EXPECT_EQ(run.exit_status, 2);
    EXPECT_EQ(
        run.err,
        "surfgen: topography/roug.dat:777: node record 777 of 1600: '7.5q' is not a number\n");
    if (first_out.empty()) first_out = run.out;
    EXPECT_EQ(run.out, first_out);
    EXPECT_EQ(run.tecplot_after, run.tecplot_before);
  }
}

}  // namespace
