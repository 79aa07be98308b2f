#include "support/write_all.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string>
#include <vector>

namespace surfgen {
namespace {

// A write call that follows a script: each step takes up to `take` bytes, or fails with `err`
// (take < 0). Past the script it takes everything.
struct Step {
  long take;
  int err = 0;
};

struct Scripted {
  std::vector<Step> script;
  std::string taken;
  int calls = 0;
  WriteCall call() {
    // The lambda holds a pointer to this object, so the object must outlive the returned call and
    // stay in place.
    return [this](int, const char* data, std::size_t n) -> long {
      const std::size_t k = static_cast<std::size_t>(calls++);
      if (calls > 100) return 0;  // a loop that does not stop ends here, as a failure
      long take = k < script.size() ? script[k].take : long(n);
      if (take < 0) {
        errno = script[k].err;
        return -1;
      }
      // A step may offer more than is left; the cap keeps append inside the buffer.
      take = std::min<long>(take, long(n));
      taken.append(data, static_cast<std::size_t>(take));
      return take;
    };
  }
};

TEST(WriteAll, ShortAndInterruptedWritesContinueFailuresStop) {
  const std::string text = "0123456789";
  struct Case {
    const char* name;
    std::vector<Step> script;
    int result;
    std::string taken;
    int calls;
  };
  // The interrupted case makes four calls: three bytes, two EINTR failures, then the remaining
  // seven bytes past the script's end.
  const Case cases[] = {
      {"whole at once", {}, 0, text, 1},
      {"a byte at a time", std::vector<Step>(10, Step{1}), 0, text, 10},
      {"interrupted, then the rest", {{3}, {-1, EINTR}, {-1, EINTR}}, 0, text, 4},
      {"no space after three bytes", {{3}, {-1, ENOSPC}}, ENOSPC, "012", 2},
      {"a call that takes nothing", {{4}, {0}}, kNothingTaken, "0123", 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Scripted w;
    w.script = c.script;
    // Descriptor 7 is only a number here, since the scripted call ignores it.
    EXPECT_EQ(write_all(7, text.data(), text.size(), w.call()), c.result);
    EXPECT_EQ(w.taken, c.taken);
    EXPECT_EQ(w.calls, c.calls);
  }
  Scripted none;
  EXPECT_EQ(write_all(7, text.data(), 0, none.call()), 0);
  EXPECT_EQ(none.calls, 0);
}

TEST(WriteAll, ReasonsNameTheErrorOrTheRefusal) {
  EXPECT_EQ(write_failure_reason(kNothingTaken), "no bytes accepted");
  EXPECT_EQ(write_failure_reason(ENOSPC), "No space left on device");
}

TEST(WriteAll, ThroughTheSystemCall) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  EXPECT_EQ(write_all(fds[1], "abc"), 0);
  char got[4] = {};
  EXPECT_EQ(::read(fds[0], got, 3), 3);
  // Three bytes were read into four zeroed ones, so the text is terminated.
  EXPECT_EQ(std::string(got), "abc");
  ::close(fds[0]);
  ::close(fds[1]);
  EXPECT_EQ(write_all(fds[1], "abc"), EBADF);
}

}  // namespace
}  // namespace surfgen
