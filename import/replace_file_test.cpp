/*
 * Runs PendingFile against real files in a scratch directory and checks both the target's content
 * and the directory listing. The listing matters because a leftover temporary or kept name would
 * show there while the content still looked right. Covered are undoing a commit, finishing one and
 * dropping a prepared file.
 */
#include "import/replace_file.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <vector>

#include "case_runner.h"

namespace surfgen::import {
namespace {

namespace fs = std::filesystem;

std::vector<std::string> names(const fs::path& dir) {
  std::vector<std::string> n;
  for (const auto& e : fs::directory_iterator(dir)) n.push_back(e.path().filename().string());
  // Directory iteration has no specified order, so sorting makes lists comparable.
  std::sort(n.begin(), n.end());
  return n;
}

// Capturing text by reference is enough because prepare runs the lambda before it returns.
Status fill_with(PendingFile& f, const fs::path& target, const std::string& text) {
  return f.prepare(target, [&text](const Sink& sink) {
    sink(text);
    return Status::ok();
  });
}

// The first of two replacements is undone when the second fails: the earlier file comes back,
// or the new one goes when there was none.
TEST(PendingFile, PutBackRestoresWhatWasThere) {
  e2e::ScratchDir dir;
  const fs::path target = dir.path() / "roug.dat";
  // With true, put_back must bring back "old\n"; with false, the directory must end up empty.
  for (const bool earlier : {true, false}) {
    SCOPED_TRACE(earlier);
    // Clears what the previous pass left, so that the pass with no earlier file really starts
    // without one.
    fs::remove(target);
    if (earlier) std::ofstream(target) << "old\n";
    PendingFile f;
    ASSERT_TRUE(fill_with(f, target, "new\n").is_ok());
    ASSERT_TRUE(f.commit(true).is_ok());
    EXPECT_EQ(e2e::read_file(target), "new\n");
    f.put_back();
    if (earlier) {
      EXPECT_EQ(e2e::read_file(target), "old\n");
      EXPECT_EQ(names(dir.path()), std::vector<std::string>{"roug.dat"});
    } else {
      EXPECT_TRUE(names(dir.path()).empty());
    }
  }
  std::ofstream(target) << "old\n";
  {
    PendingFile f;
    ASSERT_TRUE(fill_with(f, target, "new\n").is_ok());
    ASSERT_TRUE(f.commit(true).is_ok());
    f.finish();
  }
  EXPECT_EQ(e2e::read_file(target), "new\n");
  EXPECT_EQ(names(dir.path()), std::vector<std::string>{"roug.dat"});
  {
    PendingFile dropped;  // prepared, never committed: nothing changes
    ASSERT_TRUE(fill_with(dropped, target, "other\n").is_ok());
  }
  EXPECT_EQ(e2e::read_file(target), "new\n");
  EXPECT_EQ(names(dir.path()), std::vector<std::string>{"roug.dat"});
}

}  // namespace
}  // namespace surfgen::import
