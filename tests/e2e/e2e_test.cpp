// Every case directory with an expected/ folder: exact stdout, exit status and output files.
#include <gtest/gtest.h>

#include <algorithm>
#include <sstream>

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

class CaseTest : public testing::TestWithParam<fs::path> {};

TEST_P(CaseTest, MatchesExpectedBytes) {
  const fs::path dir = GetParam();
  const fs::path expected = dir / "expected";
  ScratchDir scratch;
  CaseRun run = run_case(SURFGEN_BINARY, dir, scratch);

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

std::string case_name(const testing::TestParamInfo<fs::path>& info) {
  std::string name = info.param.parent_path().filename().string() + "_" + info.param.filename().string();
  std::replace_if(name.begin(), name.end(), [](char c) { return !std::isalnum(static_cast<unsigned char>(c)); }, '_');
  return name;
}

INSTANTIATE_TEST_SUITE_P(Cases, CaseTest, testing::ValuesIn(case_dirs()), case_name);

}  // namespace
