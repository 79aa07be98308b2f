#include "driver/prepared_run.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "support/scratch_dir.h"

namespace surfgen {
namespace {

namespace fs = std::filesystem;

// A fine-only case (10 x 10 surface nodes) of a 5 x 5 terrain grid 100 apart around the centre,
// heights i + 10 j.
void write_case(const fs::path& dir, const std::string& preproc_extra = "") {
  fs::create_directories(dir / "topography");
  fs::create_directories(dir / "tecplot");
  std::ofstream(dir / "korvel.cfg") << "nig = 11\nnjg = 11\nibcs = 0\n";
  std::ofstream(dir / "preproc.cfg")
      << preproc_extra
      << "nir = 5\nnjr = 5\ncofx = 20\ncofy = 20\nxmin = -100\nxmax = 100\nymin = -100\n"
         "ymax = 100\nalfalayer = 0\nnpassfilter = 0\nrot = 270\nxcentre = 1000\n"
         "ycentre = 2000\n";
  std::ofstream terrain(dir / "topography/roug.dat");
  for (int j = 0; j < 5; ++j) {
    for (int i = 0; i < 5; ++i) {
      terrain << 800 + 100 * i << ' ' << 1800 + 100 * j << ' ' << i + 10 * j << '\n';
    }
  }
}

Status prepare(const fs::path& dir, PreparedRun& run, std::string* console_text = nullptr) {
  std::ostringstream out;
  Console console(out);
  std::vector<std::string> notes;
  Status s = prepare_run(dir, console, 1, run, notes);
  console.flush();
  if (console_text != nullptr) *console_text = out.str();
  return s;
}

// The terrain is kept for a case that reads the same file with the same keys, and read again
// when the file or a key that shapes the reading differs. A height changed in memory after the
// first case tells whether the second one read the file.
TEST(PreparedRun, KeepsTheTerrainOnlyForTheSameFilesAndKeys) {
  struct Row {
    const char* name;
    bool kept;
    void (*change)(const fs::path& first, const fs::path& second);
  };
  const Row rows[] = {
      {"same file, another rot", true,
       [](const fs::path& a, const fs::path& b) {
         write_case(b, "rot = 30\n");
         fs::remove(b / "topography/roug.dat");
         fs::create_hard_link(a / "topography/roug.dat", b / "topography/roug.dat");
       }},
      {"same file, another centre", false,
       [](const fs::path& a, const fs::path& b) {
         write_case(b, "xcentre = 1001\n");
         fs::remove(b / "topography/roug.dat");
         fs::create_hard_link(a / "topography/roug.dat", b / "topography/roug.dat");
       }},
      {"a copy of the file", false,
       [](const fs::path&, const fs::path& b) { write_case(b, "rot = 30\n"); }},
      {"the same file touched", false,
       [](const fs::path& a, const fs::path&) {
         const timespec times[2] = {{0, UTIME_NOW}, {12345, 0}};
         ASSERT_EQ(::utimensat(AT_FDCWD, (a / "topography/roug.dat").c_str(), times, 0), 0);
       }},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    ScratchDir scratch;
    const fs::path a = scratch.path() / "a";
    fs::path b = scratch.path() / "b";
    write_case(a);
    PreparedRun run;
    ASSERT_TRUE(prepare(a, run).is_ok());
    run.arrays.fine.z(3, 3) = -5.0f;  // read as 22
    row.change(a, b);
    if (!fs::exists(b)) b = a;
    std::string console;
    ASSERT_TRUE(prepare(b, run, &console).is_ok());
    EXPECT_EQ(run.arrays.fine.z(3, 3), row.kept ? -5.0f : 22.0f);
    // Kept or read, the console says the file is read, and reports name this case's file.
    EXPECT_NE(console.find("reading topography grid file"), std::string::npos);
    EXPECT_EQ(run.arrays.fine.file, (b / "topography/roug.dat").string());
    std::int64_t missing = 0;
    std::ostringstream out;
    Console surface_console(out);
    EXPECT_TRUE(make_surface(run, run.params.rot, surface_console, 1, missing).is_ok());
  }
}

// A case that fails in its reading leaves nothing to keep: the next one reads its file.
TEST(PreparedRun, AFailedReadingKeepsNothing) {
  ScratchDir scratch;
  const fs::path a = scratch.path() / "a";
  const fs::path b = scratch.path() / "b";
  write_case(a);
  write_case(b);
  fs::resize_file(b / "topography/roug.dat", 20);  // cut short
  PreparedRun run;
  ASSERT_FALSE(prepare(b, run).is_ok());
  EXPECT_FALSE(run.terrain_kept);
  ASSERT_TRUE(prepare(a, run).is_ok());
  EXPECT_TRUE(run.terrain_kept);
  EXPECT_EQ(run.arrays.fine.z(5, 5), 44.0f);
}

}  // namespace
}  // namespace surfgen
