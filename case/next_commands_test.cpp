/*
 * Checks the quoting of words against a table, then the choice between name and path against real
 * files in a scratch folder. The second test builds two folders that each hold a runnable surfgen,
 * so the order of PATH alone decides which is found first. The same files then serve for the
 * companion lookup.
 */
#include "case/next_commands.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "support/scratch_dir.h"

namespace surfgen::casegen {
namespace {

namespace fs = std::filesystem;

TEST(NextCommands, AWordIsQuotedOnlyWhereTheShellWouldSplitOrExpandIt) {
  const struct {
    const char* text;
    const char* word;
  } cases[] = {
      {"mycase", "mycase"},
      {"runs/case-2_b.v1", "runs/case-2_b.v1"},
      {"my case", "'my case'"},
      {"it's", "'it'\\''s'"},
      {"$HOME", "'$HOME'"},
      {"a*b", "'a*b'"},
      {"-x", "'-x'"},
      {"", "''"},
      {"caf\xc3\xa9 it's", "$'caf\\xc3\\xa9 it\\'s'"},
      {"a\\b\tc", "$'a\\\\b\\x09c'"},
  };
  for (const auto& c : cases) EXPECT_EQ(shell_word(c.text), c.word) << c.text;
}

// The temporary stream closes at the end of its statement, before the mode is set. The script is
// never run; only its type and execute permission count.
void executable(const fs::path& p) {
  std::ofstream(p) << "#!/bin/sh\n";
  fs::permissions(p, fs::perms::owner_all);
}

TEST(NextCommands, ByNameOnlyWhenPathFindsThatVeryProgram) {
  ScratchDir scratch;
  const fs::path mine = scratch.path() / "bin", other = scratch.path() / "other";
  fs::create_directories(mine);
  fs::create_directories(other);
  executable(mine / "surfgen");
  executable(other / "surfgen");
  std::ofstream(other / "surfgen-view") << "not runnable\n";
  const std::string path = (mine / "surfgen").string();
  const struct {
    std::string path_env;
    std::string command;
  } cases[] = {
      {mine.string(), "surfgen"},
      {"/nowhere:" + mine.string() + ":" + other.string(), "surfgen"},
      {other.string() + ":" + mine.string(), path},  // another surfgen comes first
      {"/nowhere", path},
      {"", path},
  };
  for (const auto& c : cases) EXPECT_EQ(command_for("surfgen", path, c.path_env), c.command);
  // Nothing found beside surfgen-case: the name, the best there is.
  EXPECT_EQ(command_for("surfgen", "", mine.string()), "surfgen");
  // The file exists but lacks execute permission, so command_for gives the name before it looks at
  // PATH.
  EXPECT_EQ(command_for("surfgen-view", (other / "surfgen-view").string(), ""), "surfgen-view");

  // Installed: the programs beside it; in its build tree: the build tree's.
  const Companions beside = find_companions((mine / "surfgen-case").string(), "", "", "");
  EXPECT_EQ(beside.surfgen, path);
  // No surfgen-view was made in this folder, so the field stays empty.
  EXPECT_EQ(beside.view, "");
  // surfgen-case itself is never created: only its parent folder is compared with the build
  // folder.
  const Companions built = find_companions((other / "surfgen-case").string(), other.string(), path,
                                           (other / "surfgen").string());
  EXPECT_EQ(built.surfgen, path);
  EXPECT_EQ(built.view, (other / "surfgen").string());
}

}  // namespace
}  // namespace surfgen::casegen
