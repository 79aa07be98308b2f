#include "support/status.h"

#include <gtest/gtest.h>

namespace surfgen {
namespace {

// Only printable ASCII and the line feed reach the terminal as they are.
TEST(Status, ReportsShowEveryOtherByteEscaped) {
  struct Case {
    std::string text;
    const char* shown;
  };
  const Case cases[] = {
      {std::string("a\0b", 3), "a\\x00b"},
      {"tab\there", "tab\\x09here"},
      {"two\nlines", "two\nlines"},
      {"\x1b[2J", "\\x1b[2J"},
      {"del\x7f", "del\\x7f"},
      {"caf\xc3\xa9.cfg", "caf\\xc3\\xa9.cfg"},  // UTF-8 names too
      {"\xc2\x9b", "\\xc2\\x9b"},                // a C1 control in UTF-8
      {"\xff", "\\xff"},
      {" ~", " ~"},
  };
  for (const Case& c : cases) EXPECT_EQ(escape_report(c.text), c.shown) << c.shown;
}

}  // namespace
}  // namespace surfgen
