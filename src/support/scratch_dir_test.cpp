/*
 * Checks that two live scratch directories differ, start empty and are gone with their nested
 * content once their scope ends.
 */
#include "support/scratch_dir.h"

#include <gtest/gtest.h>

#include <fstream>

namespace surfgen {
namespace {

namespace fs = std::filesystem;

TEST(ScratchDir, FreshFoldersGoWithTheirContentReadOnlyOnesToo) {
  fs::path kept;
  {
    ScratchDir a, b;
    EXPECT_NE(a.path(), b.path());
    EXPECT_TRUE(fs::is_directory(a.path()));
    EXPECT_TRUE(fs::is_empty(a.path()));
    fs::create_directories(a.path() / "topography" / "deep");
    std::ofstream(a.path() / "topography" / "deep" / "roug.dat") << "1 2 3\n";
    // Without write permission here, an ordinary user cannot remove "deep", so plain recursive
    // deletion would fail.
    fs::permissions(a.path() / "topography", fs::perms::owner_read | fs::perms::owner_exec);
    kept = a.path();
  }
  EXPECT_FALSE(fs::exists(kept));
}

}  // namespace
}  // namespace surfgen
