#include "output/temporary_files.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <fstream>
#include <string>
#include <vector>

#include "support/scratch_dir.h"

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
      {".rough_rot.vtk.1234567890.tmp", 0},    // more digits than a pid has
      {".rough_rot.vtk.4242.aZ09xy.kept", 0},  // a kept copy is not a temporary
  };
  for (const Case& c : cases) EXPECT_EQ(temporary_owner(c.name, kTargets), c.owner) << c.name;
  std::string target;
  EXPECT_EQ(kept_owner(".rough_nrot.vtk.77.aZ09xy.kept", kTargets, target), 77);
  EXPECT_EQ(target, "rough_nrot.vtk");
  EXPECT_EQ(kept_owner(".rough_nrot.vtk.77.kept", kTargets, target), 0);
  EXPECT_EQ(kept_owner(".rough_rot.vtk.77.aZ09xy.tmp", kTargets, target), 0);
}

TEST(TemporaryFiles, CreatedExclusivelyUnderNewNamesAndStaleOnesRemoved) {
  ScratchDir scratch;
  const fs::path dir = scratch.path();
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
}

// A temporary whose owner exists but may not be signalled by this process (kill gives EPERM)
// belongs to a live run of another user and stays; one of a process that is gone still goes,
// so the directory lets the look remove what it takes for stale.
TEST(TemporaryFiles, TemporaryOfAProcessThatCannotBeSignalledStays) {
  std::string templ = (fs::temp_directory_path() / "surfgen_tmp_XXXXXX").string();
  ASSERT_NE(::mkdtemp(templ.data()), nullptr);
  const fs::path dir = templ;
  fs::permissions(dir, fs::perms::all);
  pid_t gone = ::fork();
  if (gone == 0) ::_exit(0);
  ::waitpid(gone, nullptr, 0);
  const std::string stale = ".rough_nrot.vtk." + std::to_string(gone) + ".tmp";
  // As root, the look runs in a child that drops to an unprivileged user, and this process is
  // the owner it may not signal; otherwise init is.
  const bool root = ::geteuid() == 0;
  const pid_t owner = root ? ::getpid() : 1;
  const std::string foreign = ".rough_rot.vtk." + std::to_string(owner) + ".tmp";
  for (const std::string& name : {stale, foreign}) std::ofstream(dir / name) << "x";
  if (root) {
    pid_t child = ::fork();
    if (child == 0) {
      if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(3);
      if (::kill(owner, 0) == 0 || errno != EPERM) ::_exit(4);
      remove_stale_temporaries(dir, kTargets);
      ::_exit(0);
    }
    int status = -1;
    ::waitpid(child, &status, 0);
    ASSERT_TRUE(WIFEXITED(status));
    ASSERT_EQ(WEXITSTATUS(status), 0) << "3: no unprivileged user, 4: no EPERM from kill";
  } else {
    ASSERT_NE(::kill(owner, 0), 0);
    ASSERT_EQ(errno, EPERM);
    remove_stale_temporaries(dir, kTargets);
  }
  EXPECT_FALSE(fs::exists(dir / stale));
  EXPECT_TRUE(fs::exists(dir / foreign));
  fs::remove_all(dir);
}

// A signal before the hold removes the kept copy and the temporaries and ends the process; one
// that comes while the hold is on lets the step finish and is dropped when the hold ends.
TEST(TemporaryFiles, InterruptCleansUpBeforeTheHoldAndWaitsDuringIt) {
  for (bool held : {false, true}) {
    SCOPED_TRACE(held ? "held" : "not held");
    ScratchDir scratch;
    const fs::path dir = scratch.path();
    const fs::path target = dir / "rough_rot.vtk";
    std::ofstream(target) << "old";
    pid_t child = ::fork();
    if (child == 0) {
      InterruptCleanup cleanup;
      fs::path kept;
      TemporaryFile t;
      if (!link_kept(target, kept, cleanup) ||
          !create_temporary(dir / "rough_nrot.vtk", t, cleanup).is_ok())
        ::_exit(3);
      ::close(t.fd);
      if (!held) ::raise(SIGTERM);
      {
        InterruptHold hold;
        ::raise(SIGTERM);
        std::ofstream(dir / "new") << "new";
        fs::rename(dir / "new", target);
        fs::rename(t.path, dir / "rough_nrot.vtk");
        fs::remove(kept);
      }
      ::_exit(5);
    }
    int status = 0;
    ::waitpid(child, &status, 0);
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    std::ifstream in(target);
    std::string text;
    in >> text;
    if (held) {
      EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 5) << status;
      EXPECT_EQ(text, "new");
      EXPECT_EQ(names, (std::vector<std::string>{"rough_nrot.vtk", "rough_rot.vtk"}));
    } else {
      EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM) << status;
      EXPECT_EQ(text, "old");
      EXPECT_EQ(names, std::vector<std::string>{"rough_rot.vtk"});
    }
  }
}

// A stale kept copy goes only while it is another name of its target; one that holds an earlier
// file nothing else holds stays. A file system without hard links gets a kept copy by rename.
TEST(TemporaryFiles, StaleKeptCopiesGoOnlyWhenTheyAreAnotherName) {
  ScratchDir scratch;
  const fs::path dir = scratch.path();
  std::ofstream(dir / "rough_rot.vtk") << "current";
  std::ofstream(dir / "rough_nrot.vtk") << "current";
  pid_t gone = ::fork();
  if (gone == 0) ::_exit(0);
  ::waitpid(gone, nullptr, 0);
  const std::string pid = std::to_string(gone);
  const std::string link_name = ".rough_rot.vtk." + pid + ".Abc123.kept";
  const std::string only_copy = ".rough_nrot.vtk." + pid + ".Xyz789.kept";
  fs::create_hard_link(dir / "rough_rot.vtk", dir / link_name);
  std::ofstream(dir / only_copy) << "earlier";
  remove_stale_temporaries(dir, kTargets);
  EXPECT_FALSE(fs::exists(dir / link_name));
  EXPECT_TRUE(fs::exists(dir / only_copy));

  fs::path kept;
  ASSERT_TRUE(rename_to_kept(dir / "rough_rot.vtk", kept));
  EXPECT_FALSE(fs::exists(dir / "rough_rot.vtk"));
  std::string target;
  EXPECT_EQ(kept_owner(kept.filename().string(), kTargets, target), ::getpid());
  EXPECT_EQ(target, "rough_rot.vtk");
}

// The holder of a lock, as /proc/locks lists it; waiters ("->") and other files do not count.
TEST(TemporaryFiles, LockHolderIsReadFromTheListOfLocks) {
  const std::string locks =
      "1: POSIX  ADVISORY  WRITE 100 08:01:555 0 EOF\n"
      "2: FLOCK  ADVISORY  WRITE 4242 fe:00:247066 0 EOF\n"
      "2: -> FLOCK  ADVISORY  WRITE 4300 fe:00:247066 0 EOF\n";
  EXPECT_EQ(lock_holder(locks, 0xfe, 0, 247066), 4242);
  EXPECT_EQ(lock_holder(locks, 8, 1, 555), 100);
  EXPECT_EQ(lock_holder(locks, 8, 1, 556), 0);
  EXPECT_EQ(lock_holder("garbage\n1: FLOCK\n", 8, 1, 555), 0);
}

TEST(TemporaryFiles, SignalsIgnoredAtStartStayIgnored) {
  struct sigaction ignore {
  }, before{}, during{}, after{};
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
