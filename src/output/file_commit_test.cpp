#include "output/file_commit.h"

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

#include "output/interrupt_signals.h"
#include "support/scratch_dir.h"

namespace surfgen {
namespace {

namespace fs = std::filesystem;

std::string read_text(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void put(const fs::path& p, const std::string& text) { std::ofstream(p, std::ios::binary) << text; }

// Every entry under dir, folders too, by relative name.
std::vector<std::string> tree(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& e : fs::recursive_directory_iterator(dir))
    names.push_back(fs::relative(e.path(), dir).string());
  std::sort(names.begin(), names.end());
  return names;
}

// A case with an earlier a.txt and sub/b.txt, and no c.txt: the set replaces all three and
// makes new/d.txt in a folder of its own; its pending files are in a staging folder.
struct StagedCase {
  ScratchDir scratch;
  fs::path dir = scratch.path();
  fs::path staging = dir / ".staging";
  StagedCase() {
    fs::create_directory(dir / "sub");
    fs::create_directory(staging);
    put(dir / "a.txt", "earlier a");
    put(dir / "sub/b.txt", "earlier b");
  }
  std::vector<fs::path> targets() const {
    return {dir / "a.txt", dir / "sub/b.txt", dir / "c.txt", dir / "new/d.txt"};
  }
  void prepare(FileCommit& set) const {
    set.need_folder(dir / "new");
    for (const fs::path& t : targets()) {
      PendingFile* f = nullptr;
      ASSERT_TRUE(set.create(t, f).is_ok());
      const std::string text = "new " + t.filename().string();
      ASSERT_EQ(::write(f->fd, text.data(), text.size()), static_cast<long>(text.size()));
      ASSERT_TRUE(set.close(*f).is_ok());
    }
  }
  void expect_new() const {
    EXPECT_EQ(tree(dir), (std::vector<std::string>{".staging", "a.txt", "c.txt", "new", "new/d.txt",
                                                   "sub", "sub/b.txt"}));
    for (const fs::path& t : targets())
      EXPECT_EQ(read_text(t), "new " + t.filename().string()) << t;
  }
  void expect_earlier_staged() const {
    EXPECT_EQ(tree(dir), (std::vector<std::string>{".staging", "a.txt", "sub", "sub/b.txt"}));
    EXPECT_EQ(read_text(dir / "a.txt"), "earlier a");
    EXPECT_EQ(read_text(dir / "sub/b.txt"), "earlier b");
  }
};

// Committed and finished: every file new, nothing else left. Committed and undone: every file
// as it was, the folder made for the set gone. Dropped before the commit: nothing changed.
TEST(FileCommit, FinishedUndoneOrDropped) {
  {
    StagedCase c;
    {
      FileCommit set(c.dir, c.staging);
      c.prepare(set);
      ASSERT_TRUE(set.commit().is_ok());
      // The new files are in place; the record and the kept copies are still there.
      for (const fs::path& t : c.targets())
        EXPECT_EQ(read_text(t), "new " + t.filename().string()) << t;
      set.finish(2);
    }
    c.expect_new();
  }
  {
    StagedCase c;
    FileCommit set(c.dir, c.staging);
    c.prepare(set);
    ASSERT_TRUE(set.commit().is_ok());
    ASSERT_TRUE(set.undo().is_ok());
    c.expect_earlier_staged();
  }
  {
    StagedCase c;
    {
      FileCommit set(c.dir, c.staging);
      c.prepare(set);
    }
    c.expect_earlier_staged();
  }
}

// A rename refused at each place of the set: the ones before are undone, and the set is as it
// was; with the undo refused too, the report names what is new and where the earlier files
// are, and the next run puts them back from the record.
TEST(FileCommit, RefusedRenameUndoesTheSetOrReportsItMixed) {
  for (int refused = 1; refused <= 4; ++refused) {
    for (bool undo_refused : {false, true}) {
      SCOPED_TRACE(std::to_string(refused) + (undo_refused ? ", undo refused" : ""));
      StagedCase c;
      int calls = 0;
      RenameCall rename_call = [&](const char* from, const char* to) {
        ++calls;
        if (calls == refused || (undo_refused && calls > refused)) {
          errno = EACCES;
          return -1;
        }
        return ::rename(from, to);
      };
      {
        FileCommit set(c.dir, c.staging);
        c.prepare(set);
        const Status st = set.commit(rename_call);
        ASSERT_FALSE(st.is_ok());
        EXPECT_EQ(st.exit_status(), kExitIo);
        const fs::path failed = c.targets()[static_cast<std::size_t>(refused - 1)];
        EXPECT_EQ(st.report().rfind(failed.string() + ": cannot replace: Permission denied", 0), 0u)
            << st.report();
        // The first file has no earlier one to put back only when it is not there.
        const bool mixed = undo_refused && refused > 1;
        EXPECT_EQ(st.report().find("The files are mixed:") != std::string::npos, mixed)
            << st.report();
      }
      if (!undo_refused || refused == 1) {
        c.expect_earlier_staged();
        continue;
      }
      EXPECT_EQ(read_text(c.dir / "a.txt"), "new a.txt");
      std::vector<std::string> notes;
      ASSERT_TRUE(put_back_cut_commits(c.dir, notes).is_ok());
      c.expect_earlier_staged();
      ASSERT_EQ(notes.size(), 1u);
      EXPECT_NE(notes[0].find("was replacing when it was cut off: " + (c.dir / "a.txt").string()),
                std::string::npos)
          << notes[0];
    }
  }
}

// A process killed at each step of its commit (after the kept copies, after each rename, before
// and after the record goes): the next run puts every file back as it was, or, once the record
// is gone, finds the new set and clears what is left; a record whose process lives stays.
TEST(FileCommit, KilledCommitIsPutBackByTheNextRun) {
  for (int killed_at = 0; killed_at <= 5; ++killed_at) {
    SCOPED_TRACE(killed_at);
    StagedCase c;
    const pid_t child = ::fork();
    if (child == 0) {
      forget_interrupts_in_child();
      int calls = 0;
      RenameCall rename_call = [&](const char* from, const char* to) {
        if (calls++ == killed_at) ::raise(SIGKILL);
        return ::rename(from, to);
      };
      FileCommit set(c.dir, c.staging);
      c.prepare(set);
      if (!set.commit(rename_call).is_ok()) ::_exit(3);
      if (killed_at == 4) ::raise(SIGKILL);  // all renamed, the record still there
      set.finish();
      ::raise(SIGKILL);  // finished: the set counts
    }
    int status = 0;
    ::waitpid(child, &status, 0);
    ASSERT_TRUE(WIFSIGNALED(status)) << status;
    std::vector<std::string> notes;
    ASSERT_TRUE(put_back_cut_commits(c.dir, notes).is_ok());
    if (killed_at == 5) {
      c.expect_new();
      EXPECT_TRUE(notes.empty());
    } else {
      c.expect_earlier_staged();
      EXPECT_EQ(notes.size(), 1u);
    }
  }

  // A case in a folder of the set (a sector of a sector set) finds the record above it.
  {
    StagedCase c;
    const pid_t child = ::fork();
    if (child == 0) {
      forget_interrupts_in_child();
      FileCommit set(c.dir, c.staging);
      c.prepare(set);
      if (!set.commit().is_ok()) ::_exit(3);
      ::raise(SIGKILL);
    }
    int status = 0;
    ::waitpid(child, &status, 0);
    ASSERT_TRUE(WIFSIGNALED(status)) << status;
    std::vector<std::string> notes;
    ASSERT_TRUE(put_back_cut_commits(c.dir / "sub", notes).is_ok());
    c.expect_earlier_staged();
    EXPECT_EQ(notes.size(), 1u);
  }

  // While the process that commits lives, its record is its own.
  StagedCase c;
  int ready[2], go[2];
  ASSERT_EQ(::pipe(ready), 0);
  ASSERT_EQ(::pipe(go), 0);
  const pid_t child = ::fork();
  if (child == 0) {
    forget_interrupts_in_child();
    FileCommit set(c.dir, c.staging);
    c.prepare(set);
    if (!set.commit().is_ok()) ::_exit(3);
    char byte = 1;
    if (::write(ready[1], &byte, 1) != 1 || ::read(go[0], &byte, 1) != 1) ::_exit(4);
    set.finish();
    ::_exit(0);
  }
  char byte = 0;
  ASSERT_EQ(::read(ready[0], &byte, 1), 1);
  std::vector<std::string> notes;
  ASSERT_TRUE(put_back_cut_commits(c.dir, notes).is_ok());
  EXPECT_TRUE(notes.empty());
  EXPECT_EQ(read_text(c.dir / "a.txt"), "new a.txt");
  ASSERT_EQ(::write(go[1], &byte, 1), 1);
  int status = 0;
  ::waitpid(child, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  c.expect_new();
  for (int fd : {ready[0], ready[1], go[0], go[1]}) ::close(fd);
}

// The staging folders of surfgen-case runs that no longer exist go with the next run, in the
// case and in the folder above it (where a sector set stages); a live run's stays.
TEST(FileCommit, DeadRunsStagingIsRemovedInTheCaseAndAbove) {
  ScratchDir scratch;
  const fs::path set = scratch.path() / "site";
  const fs::path sector = set / "rot030";
  fs::create_directories(sector);
  const pid_t child = ::fork();
  if (child == 0) ::_exit(0);
  int status = 0;
  ::waitpid(child, &status, 0);
  const std::string dead = ".surfgen-case-" + std::to_string(child);
  const std::string live = ".surfgen-case-" + std::to_string(::getpid());
  for (const fs::path& d : {set, sector}) {
    fs::create_directories(d / dead / "topography");
    put(d / dead / "topography" / "roug.dat", "staged");
    fs::create_directories(d / live);
  }
  std::vector<std::string> notes;
  ASSERT_TRUE(put_back_cut_commits(sector, notes).is_ok());
  EXPECT_EQ(tree(set), (std::vector<std::string>{live, "rot030", "rot030/" + live}));
  EXPECT_TRUE(notes.empty());
}

// The record is on the disk before the first rename and names every kept copy.
TEST(FileCommit, RecordNamesTheKeptCopiesBeforeTheFirstRename) {
  StagedCase c;
  std::string record;
  RenameCall look = [&](const char* from, const char* to) {
    if (record.empty()) {
      for (const auto& e : fs::directory_iterator(c.dir)) {
        if (e.path().extension() == ".rec") record = read_text(e.path());
      }
    }
    return ::rename(from, to);
  };
  FileCommit set(c.dir, c.staging);
  c.prepare(set);
  ASSERT_TRUE(set.commit(look).is_ok());
  int kept = 0;
  for (const fs::path& sub : {c.dir, c.dir / "sub"}) {
    for (const auto& e : fs::directory_iterator(sub)) {
      if (e.path().extension() != ".kept") continue;
      ++kept;
      EXPECT_NE(record.find(fs::absolute(e.path()).string()), std::string::npos) << e.path();
    }
  }
  EXPECT_EQ(kept, 2);
  EXPECT_NE(record.find((c.dir / "new").string()), std::string::npos) << "the folder made";
  set.finish();
}

// Without hard links each earlier file is moved to its kept name just before its own rename,
// never over a file that has the name: one there already is passed over, and one that appears
// before the move stops the commit, which is undone. Either way that file keeps its bytes.
TEST(FileCommit, WithoutHardLinksAKeptNameIsNeverOverwritten) {
  const std::string pid = std::to_string(::getpid());
  for (bool appears_later : {false, true}) {
    SCOPED_TRACE(appears_later ? "appears before the move" : "there before");
    StagedCase c;
    const fs::path taken_a = c.dir / (".a.txt." + pid + ".AAAAAA.kept");
    const fs::path taken_b = c.dir / "sub" / (".b.txt." + pid + ".CCCCCC.kept");
    put(taken_a, "someone's");
    const char* names[] = {"AAAAAA", "BBBBBB", "CCCCCC", "DDDDDD"};
    int next = 0;
    KeptCalls no_links{[](const char*, const char*) {
                         errno = EPERM;
                         return -1;
                       },
                       [&] { return std::string(names[next++ % 4]); }};
    RenameCall rename_call = [&](const char* from, const char* to) {
      if (appears_later && fs::path(to) == c.dir / "a.txt") put(taken_b, "someone else's");
      return ::rename(from, to);
    };
    FileCommit set(c.dir, c.staging, no_links);
    c.prepare(set);
    const Status st = set.commit(rename_call);
    EXPECT_EQ(read_text(taken_a), "someone's");
    if (!appears_later) {
      ASSERT_TRUE(st.is_ok()) << st.report();
      set.finish();
      for (const fs::path& t : c.targets())
        EXPECT_EQ(read_text(t), "new " + t.filename().string()) << t;
      fs::remove(taken_a);
      c.expect_new();
      continue;
    }
    ASSERT_FALSE(st.is_ok());
    EXPECT_EQ(read_text(taken_b), "someone else's");
    fs::remove(taken_a);
    fs::remove(taken_b);
    c.expect_earlier_staged();
  }
}

}  // namespace
}  // namespace surfgen
