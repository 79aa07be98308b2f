// surfgen DIR...: several cases in one process against the same cases run one by one. Cases that
// share terrain files (hard links) are the ones whose terrain is kept between them; each row's
// sequence has cases whose files or keys differ from the case before, so that terrain kept
// where it may not be shows as a surface of the wrong terrain.
#include <gtest/gtest.h>
#include <signal.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <string>
#include <vector>

#include "case_runner.h"

namespace fs = std::filesystem;
using namespace surfgen::e2e;

namespace {

const fs::path kGolden = fs::path(SURFGEN_SOURCE_DIR) / "tests/golden";
const fs::path kOwn = fs::path(SURFGEN_SOURCE_DIR) / "tests/e2e/cases";

void copy_case(const fs::path& from, const fs::path& to) {
  fs::copy(from, to, fs::copy_options::recursive);
  fs::remove_all(to / "expected");
  fs::create_directories(to / "tecplot");
}

void set_key(const fs::path& file, const std::string& key, const std::string& value) {
  const std::string text = read_file(file);
  std::ofstream(file, std::ios::binary | std::ios::trunc)
      << std::regex_replace(text, std::regex("\n" + key + " = [^\n]*"), "\n" + key + " = " + value);
}

// A case with the keyword files of the case in from (one key changed when key is given) and the
// terrain files of the case in terrain, hard-linked: the same files by device and inode.
void linked_case(const fs::path& from, const fs::path& terrain, const fs::path& to,
                 const std::string& key = {}, const std::string& value = {}) {
  fs::create_directories(to / "topography");
  fs::create_directories(to / "tecplot");
  for (const char* f : {"korvel.cfg", "preproc.cfg"}) fs::copy_file(from / f, to / f);
  for (const auto& entry : fs::directory_iterator(terrain / "topography")) {
    fs::create_hard_link(entry.path(), to / "topography" / entry.path().filename());
  }
  if (!key.empty()) set_key(to / "preproc.cfg", key, value);
}

// How one case of a row is made in top: a copy of a case, or a case linked to an earlier one.
struct Step {
  const char* name;
  const char* copy;    // a case under tests/golden or tests/e2e/cases, or nullptr
  const char* linked;  // a case made before in top whose keyword files and terrain it takes
  const char* key;     // changed in its preproc.cfg, or nullptr
  const char* value;
};

fs::path source_case(const char* name) {
  return fs::exists(kGolden / name) ? kGolden / name : kOwn / name;
}

void make_cases(const fs::path& top, const std::vector<Step>& steps) {
  fs::create_directories(top);
  for (const Step& s : steps) {
    if (s.copy != nullptr) {
      copy_case(source_case(s.copy), top / s.name);
      if (s.key != nullptr) set_key(top / s.name / "preproc.cfg", s.key, s.value);
    } else {
      linked_case(top / s.linked, top / s.linked, top / s.name, s.key ? s.key : "",
                  s.value ? s.value : "");
    }
  }
}

// The folder as it was with the output pair a golden case expects in place.
Snapshot with_expected_pair(Snapshot folder, const char* name) {
  for (const char* f : {"rough_rot.vtk", "rough_nrot.vtk"}) {
    folder[f] = read_file(kGolden / name / "expected" / f);
  }
  return folder;
}

struct Row {
  const char* name;
  std::vector<Step> steps;
  std::string threads;
};
void PrintTo(const Row& row, std::ostream* os) { *os << row.name; }

const Row kRows[] = {
    // The failing middle case stops in its reading; the last shares the first one's terrain.
    {"FailingMiddleCase",
     {{"A", "blended_rotated_ibcs1", nullptr, nullptr, nullptr},
      {"B", "unreadable_number_exit2", nullptr, nullptr, nullptr},
      {"C", nullptr, "A", "rot", "300.0"}},
     ""},
    // A failure after the terrain was read (a degenerate cell), then a case on the same files.
    {"FailingAfterTheReading",
     {{"A", "degenerate_cell_stops_run_exit2", nullptr, nullptr, nullptr},
      {"B", nullptr, "A", nullptr, nullptr},
      {"C", "blended_rotated_ibcs1", nullptr, nullptr, nullptr}},
     "3"},
    // Shared files read with keys that shape the reading differently, then other files.
    {"SameFilesOtherKeys",
     {{"A", "blended_rotated_ibcs1", nullptr, nullptr, nullptr},
      {"B", nullptr, "A", "rot", "120.0"},
      {"C", nullptr, "A", "xcentre", "352010.0"},
      {"D", nullptr, "A", "ycentre", "4125003.0"},
      {"E", "fine_only_nodes_outside_ibcs0", nullptr, nullptr, nullptr},
      {"F", nullptr, "E", "rot", "45.0"}},
     ""},
    // A grid's shape note names the file of its own case, the terrain kept or not.
    {"NotesOfKeptTerrain",
     {{"A", "fine_and_meso_sizes_swapped_notes_ibcs1", nullptr, nullptr, nullptr},
      {"B", nullptr, "A", "rot", "10.0"},
      {"C", "missing_corner_heights_ibcs1", nullptr, nullptr, nullptr},
      {"D", nullptr, "C", "rot", "200.0"}},
     "2"},
};

class SeveralCases : public testing::TestWithParam<Row> {};

TEST_P(SeveralCases, EachCaseAsIfRunAlone) {
  const Row& row = GetParam();
  ScratchDir scratch;
  const fs::path together = scratch.path() / "together";
  const fs::path alone = scratch.path() / "alone";
  make_cases(together, row.steps);
  make_cases(alone, row.steps);

  RunOptions options;
  options.threads = row.threads;
  std::string want_out, want_err, failed;
  int want_status = 0;
  for (const Step& s : row.steps) {
    options.args = {s.name};
    const CaseRun one = run_in(SURFGEN_BINARY, alone, options);
    want_out += one.out;
    want_err += one.err;
    if (one.exit_status != 0) {
      if (want_status == 0) want_status = one.exit_status;
      failed += (failed.empty() ? "" : ", ") + std::string(s.name) + " (exit status " +
                std::to_string(one.exit_status) + ")";
    }
    options.args.push_back(s.name);
  }
  ASSERT_NE(want_out, "");
  if (!failed.empty()) want_err += "surfgen: cases that failed: " + failed + "\n";

  options.args.clear();
  for (const Step& s : row.steps) options.args.push_back(s.name);
  const CaseRun all = run_in(SURFGEN_BINARY, together, options);
  EXPECT_EQ(all.exit_status, want_status);
  EXPECT_EQ(all.out, want_out);
  EXPECT_EQ(all.err, want_err);
  for (const Step& s : row.steps) {
    SCOPED_TRACE(s.name);
    const Snapshot got = snapshot(together / s.name / "tecplot");
    const Snapshot want = snapshot(alone / s.name / "tecplot");
    EXPECT_EQ(got.size(), want.size());
    for (const auto& [name, bytes] : want) {
      auto it = got.find(name);
      ASSERT_NE(it, got.end()) << name;
      EXPECT_TRUE(it->second == bytes) << name << " differs";
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Rows, SeveralCases, testing::ValuesIn(kRows),
                         [](const testing::TestParamInfo<Row>& info) {
                           return std::string(info.param.name);
                         });

// A signal while the second of three cases is written: the first keeps its new pair, the
// second its earlier one (or, once its commit has begun, the new one: the commit ends as it
// would without the signal), the third is not touched; the run ends with the signal.
TEST(SeveralCasesSignal, EndsTheRunWhereItCame) {
  struct Signalled {
    const char* faults;
    bool second_is_new;
  };
  // Each case keeps two earlier files by a link; the first case's renames are the first two.
  const Signalled rows[] = {
      {"term_after_link=3", false},
      {"term_after_rename=3", true},
  };
  for (const Signalled& r : rows) {
    SCOPED_TRACE(r.faults);
    ScratchDir scratch;
    const fs::path top = scratch.path() / "top";
    make_cases(top, {{"A", "blended_rotated_ibcs1", nullptr, nullptr, nullptr},
                     {"B", nullptr, "A", "rot", "100.0"},
                     {"C", nullptr, "A", "rot", "170.0"}});
    for (const char* name : {"A", "B", "C"}) {
      for (const char* file : {"rough_rot.vtk", "rough_nrot.vtk"}) {
        std::ofstream(top / name / "tecplot" / file) << "earlier " << name << ' ' << file << '\n';
      }
    }
    const Snapshot earlier_a = snapshot(top / "A/tecplot");
    const Snapshot earlier_b = snapshot(top / "B/tecplot");
    const Snapshot earlier_c = snapshot(top / "C/tecplot");

    // The second case's new pair, made apart.
    ScratchDir apart;
    make_cases(apart.path(), {{"A", "blended_rotated_ibcs1", nullptr, nullptr, nullptr},
                              {"B", nullptr, "A", "rot", "100.0"}});
    ASSERT_EQ(run_in(SURFGEN_BINARY, apart.path(), 60, {"B"}).exit_status, 0);

    RunOptions options;
    options.args = {"A", "B", "C"};
    const char* asan = std::getenv("ASAN_OPTIONS");
    // The sanitizers' runtime then comes after the injected library: that is intended.
    options.env = {{"LD_PRELOAD", SURFGEN_FAULT_SHIM},
                   {"SURFGEN_FAULTS", r.faults},
                   {"ASAN_OPTIONS", std::string(asan ? asan : "") + ":verify_asan_link_order=0"}};
    const CaseRun run = run_in(SURFGEN_BINARY, top, options);
    EXPECT_EQ(run.signal, SIGTERM);
    EXPECT_TRUE(snapshot(top / "A/tecplot") ==
                with_expected_pair(earlier_a, "blended_rotated_ibcs1"));
    EXPECT_TRUE(snapshot(top / "B/tecplot") ==
                (r.second_is_new ? snapshot(apart.path() / "B/tecplot") : earlier_b));
    EXPECT_TRUE(snapshot(top / "C/tecplot") == earlier_c);
    EXPECT_EQ(run.out.rfind(read_file(kGolden / "blended_rotated_ibcs1/expected/stdout"), 0), 0u);
  }
}

}  // namespace
