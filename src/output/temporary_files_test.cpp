#include "output/temporary_files.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <string>
#include <vector>

namespace surfgen {
namespace {

namespace fs = std::filesystem;

const std::initializer_list<const char*> kTargets = {"rough_rot.vtk", "rough_nrot.vtk"};

TEST(TemporaryFiles, OwnerIsReadFromTheNameOfATemporaryOnly) {
  struct Case {
    const char* name;
    pid_t owner;
  };
  const Case cases[] = {
      {".rough_rot.vtk.4242.aZ09xy.tmp", 4242},
      {".rough_nrot.vtk.17.tmp", 17},  // the older, predictable form
      {".rough_nrot.vtk.17.abcde.tmp", 0},
      {".rough_rot.vtk..tmp", 0},
      {".rough_rot.vtk.12x.tmp", 0},
      {".rough_rot.vtk.12.ab-def.tmp", 0},
      {"rough_rot.vtk", 0},
      {".other.vtk.12.tmp", 0},
      {".rough_rot.vtk.1234567890.tmp", 0},  // more digits than a pid has
  };
  for (const Case& c : cases) EXPECT_EQ(temporary_owner(c.name, kTargets), c.owner) << c.name;
}

TEST(TemporaryFiles, CreatedExclusivelyUnderNewNamesAndStaleOnesRemoved) {
  std::string templ = (fs::temp_directory_path() / "surfgen_tmp_XXXXXX").string();
  ASSERT_NE(::mkdtemp(templ.data()), nullptr);
  const fs::path dir = templ;
  const fs::path target = dir / "rough_rot.vtk";

  TemporaryFile a, b;
  ASSERT_TRUE(create_temporary(target, a).is_ok());
  ASSERT_TRUE(create_temporary(target, b).is_ok());
  EXPECT_NE(a.path, b.path);
  EXPECT_EQ(temporary_owner(a.path.filename().string(), kTargets), ::getpid());
  ::close(a.fd);
  ::close(b.fd);

  pid_t gone = ::fork();
  if (gone == 0) ::_exit(0);
  ::waitpid(gone, nullptr, 0);
  const std::string stale = ".rough_nrot.vtk." + std::to_string(gone) + ".tmp";
  const std::string alive = ".rough_rot.vtk." + std::to_string(::getppid()) + ".Abc123.tmp";
  for (const std::string& name : {stale, alive, std::string("notes.txt")}) {
    std::ofstream(dir / name) << "x";
  }
  remove_stale_temporaries(dir, kTargets);
  EXPECT_FALSE(fs::exists(dir / stale));
  EXPECT_TRUE(fs::exists(dir / alive));
  EXPECT_TRUE(fs::exists(dir / "notes.txt"));
  EXPECT_TRUE(fs::exists(a.path));  // this process's own
  fs::remove_all(dir);
}

}  // namespace
}  // namespace surfgen
