#include "output/temporary_files.h"

#include <gtest/gtest.h>
#include <signal.h>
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

// A signal between the two renames: the earlier turned file comes back, the temporaries go,
// and the process ends by the signal.
TEST(TemporaryFiles, InterruptRestoresThePairAndEndsBySignal) {
  std::string templ = (fs::temp_directory_path() / "surfgen_sig_XXXXXX").string();
  ASSERT_NE(::mkdtemp(templ.data()), nullptr);
  const fs::path dir = templ;
  const fs::path target = dir / "rough_rot.vtk";
  std::ofstream(target) << "old";
  pid_t child = ::fork();
  if (child == 0) {
    InterruptCleanup cleanup;
    fs::path kept;
    TemporaryFile t;
    if (!link_temporary(target, kept) || !create_temporary(dir / "rough_nrot.vtk", t).is_ok()) ::_exit(3);
    cleanup.track(kept);
    cleanup.track(t.path);
    std::ofstream(dir / "new") << "new";
    fs::rename(dir / "new", target);  // the first rename
    cleanup.restore_on_signal(kept, target);
    ::raise(SIGTERM);
    ::_exit(4);
  }
  int status = 0;
  ::waitpid(child, &status, 0);
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM) << status;
  std::ifstream in(target);
  std::string text;
  in >> text;
  EXPECT_EQ(text, "old");
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
  EXPECT_EQ(names, std::vector<std::string>{"rough_rot.vtk"});
  fs::remove_all(dir);
}

TEST(TemporaryFiles, SignalsIgnoredAtStartStayIgnored) {
  struct sigaction ignore {}, before {}, during {}, after {};
  ignore.sa_handler = SIG_IGN;
  ::sigaction(SIGHUP, &ignore, &before);
  {
    InterruptCleanup cleanup;
    ::sigaction(SIGHUP, nullptr, &during);
    EXPECT_EQ(during.sa_handler, SIG_IGN);  // as under nohup
    ::sigaction(SIGTERM, nullptr, &during);
    EXPECT_NE(during.sa_handler, SIG_DFL);
  }
  ::sigaction(SIGTERM, nullptr, &after);
  EXPECT_EQ(after.sa_handler, SIG_DFL);
  ::sigaction(SIGHUP, &before, nullptr);
}

}  // namespace
}  // namespace surfgen
