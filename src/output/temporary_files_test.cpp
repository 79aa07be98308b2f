#include "output/temporary_files.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "support/scratch_dir.h"

namespace surfgen {
namespace {

namespace fs = std::filesystem;

const std::initializer_list<const char*> kTargets = {"rough_rot.vtk", "rough_nrot.vtk"};

std::string read_file_text(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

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

// Kept copies of processes that no longer exist go, whether another name holds their file or
// not (a commit cut off is put back from its record before this look); those of live
// processes stay. Where there are no hard links a file is moved, never over another.
TEST(TemporaryFiles, StaleKeptCopiesOfEndedProcessesGo) {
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
  const std::string alive = ".rough_nrot.vtk." + std::to_string(::getppid()) + ".Xyz789.kept";
  fs::create_hard_link(dir / "rough_rot.vtk", dir / link_name);
  std::ofstream(dir / only_copy) << "earlier";
  std::ofstream(dir / alive) << "earlier";
  remove_stale_temporaries(dir, kTargets);
  EXPECT_FALSE(fs::exists(dir / link_name));
  EXPECT_FALSE(fs::exists(dir / only_copy));
  EXPECT_TRUE(fs::exists(dir / alive));

  const fs::path kept = kept_name(dir / "rough_rot.vtk");
  std::string target;
  EXPECT_EQ(kept_owner(kept.filename().string(), kTargets, target), ::getpid());
  EXPECT_EQ(target, "rough_rot.vtk");
  ASSERT_TRUE(rename_without_replacing(dir / "rough_rot.vtk", kept));
  EXPECT_FALSE(fs::exists(dir / "rough_rot.vtk"));
  EXPECT_FALSE(rename_without_replacing(dir / "rough_nrot.vtk", kept));
  EXPECT_EQ(errno, EEXIST);
  EXPECT_EQ(read_file_text(kept), "current");
}

// A name that exists already is never opened: its file keeps its bytes, and the next name is
// taken. So is a symbolic link there, which is not followed.
TEST(TemporaryFiles, ExistingNamesAreNeverOpened) {
  ScratchDir scratch;
  const fs::path dir = scratch.path();
  const fs::path target = dir / "rough_rot.vtk";
  const std::string pid = std::to_string(::getpid());
  std::ofstream(dir / (".rough_rot.vtk." + pid + ".AAAAAA.tmp")) << "someone's file";
  std::ofstream(dir / "victim") << "victim";
  fs::create_symlink("victim", dir / (".rough_rot.vtk." + pid + ".BBBBBB.tmp"));
  const char* names[] = {"AAAAAA", "BBBBBB", "CCCCCC"};
  int next = 0;
  TemporaryFile temp;
  ASSERT_TRUE(
      create_temporary(target, temp, {}, [&] { return std::string(names[next++]); }).is_ok());
  EXPECT_EQ(next, 3);
  EXPECT_EQ(temp.path.filename().string(), ".rough_rot.vtk." + pid + ".CCCCCC.tmp");
  ASSERT_EQ(::write(temp.fd, "new", 3), 3);
  ::close(temp.fd);
  EXPECT_EQ(read_file_text(dir / (".rough_rot.vtk." + pid + ".AAAAAA.tmp")), "someone's file");
  EXPECT_EQ(read_file_text(dir / "victim"), "victim");
}

// The note names the holder only when the list of locks gave one.
TEST(TemporaryFiles, LockNoteNamesAHolderOnlyWhenKnown) {
  EXPECT_EQ(lock_wait_note("case/tecplot", 4242),
            "waiting for the lock on case/tecplot held by process 4242");
  EXPECT_EQ(lock_wait_note("case/tecplot", 0), "waiting for the lock on case/tecplot");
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

}  // namespace
}  // namespace surfgen
