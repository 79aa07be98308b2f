#include "support/small_file.h"

#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <string_view>
#include <vector>

#include "support/scratch_dir.h"

namespace surfgen {
namespace {

TEST(SmallFile, ReadsToTheEndWhateverTheFileClaimsItsSizeIs) {
  ScratchDir dir;
  // Longer than one read, with bytes that differ at every place, so a lost or repeated piece
  // shows.
  std::string long_text;
  for (int k = 0; k < 3 * 16384 + 7; ++k) long_text.push_back(static_cast<char>('a' + k % 23));
  const struct {
    const char* name;
    std::string text;
  } files[] = {{"empty", ""}, {"line", "0::/user.slice\n"}, {"long", long_text}};
  for (const auto& f : files) {
    std::ofstream(dir.path() / f.name, std::ios::binary) << f.text;
    EXPECT_EQ(read_small_file((dir.path() / f.name).string()), f.text) << f.name;
  }
  // What cannot be opened or read as a file is no text.
  EXPECT_EQ(read_small_file((dir.path() / "absent").string()), "");
  EXPECT_EQ(read_small_file(dir.path().string()), "");
  // A status file of the system says its size is 0 and still has text.
  EXPECT_EQ(read_small_file("/proc/self/status").rfind("Name:", 0), 0u);
}

TEST(SmallFile, LinesWithoutTheirEnds) {
  using Lines = std::vector<std::string_view>;
  const struct {
    const char* text;
    Lines lines;
  } cases[] = {{"", {}},
               {"\n", {""}},
               {"a", {"a"}},
               {"a\n", {"a"}},
               {"a\n\nb", {"a", "", "b"}},
               {"MemAvailable: 5 kB\nSwapFree: 0 kB\n", {"MemAvailable: 5 kB", "SwapFree: 0 kB"}}};
  for (const auto& c : cases) EXPECT_EQ(lines_of(c.text), c.lines) << c.text;
}

}  // namespace
}  // namespace surfgen
