#include "support/status.h"

#include <gtest/gtest.h>

#include <new>
#include <stdexcept>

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

// Memory refused inside a step is the allocation stop (exit 1); the step's own outcome and
// other exceptions pass as they are.
TEST(Status, RefusedMemoryBecomesTheAllocationStop) {
  Status refused = refused_memory_as_status([]() -> Status { throw std::bad_alloc(); });
  EXPECT_EQ(refused.exit_status(), kExitStopped);
  EXPECT_EQ(refused.report(),
            "Operating system error: Cannot allocate memory\nAllocation would exceed memory limit");
  Status own = refused_memory_as_status([] { return Status::fail(kExitIo, "own"); });
  EXPECT_EQ(own.exit_status(), kExitIo);
  EXPECT_EQ(own.report(), "own");
  EXPECT_TRUE(refused_memory_as_status([] { return Status::ok(); }).is_ok());
  EXPECT_THROW((void)refused_memory_as_status([]() -> Status { throw std::length_error("x"); }),
               std::length_error);
}

}  // namespace
}  // namespace surfgen
