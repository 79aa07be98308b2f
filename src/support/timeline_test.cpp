#include "support/timeline.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include "support/parallel.h"

namespace surfgen {
namespace {

// A file write that takes some time: a system call.
void write_something() {
  TimedWork write(true);
  const int fd = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  (void)!::write(fd, "text", 4);
  ::close(fd);
}

// Phases follow one another in the order marked; work handed to threads counts in the phase
// under way, a file write within it as io only, and no phase counts more threads working at
// once than it was given.
TEST(Timeline, PhasesCountTheWorkDoneInThem) {
  Timeline timeline;
  install_timeline(&timeline);
  timeline_mark("first");
  run_on_threads(3, [](int) { write_something(); });
  timeline_mark("second");
  {
    TimedWork step;
    write_something();
  }
  timeline.finish();
  install_timeline(nullptr);
  timeline_mark("after");  // no timeline: nothing kept

  const auto& p = timeline.phases();
  ASSERT_EQ(p.size(), 2u);
  EXPECT_EQ(p[0].name, "first");
  EXPECT_EQ(p[1].name, "second");
  EXPECT_GE(p[1].start_s, p[0].start_s + p[0].wall_s);
  EXPECT_GE(p[0].peak_threads, 1);
  EXPECT_LE(p[0].peak_threads, 3);
  EXPECT_EQ(p[1].peak_threads, 1);
  for (const PhaseTime& phase : p) {
    EXPECT_GE(phase.busy_s, phase.io_s) << phase.name;
    EXPECT_GT(phase.io_s, 0.0) << phase.name;
  }
}

}  // namespace
}  // namespace surfgen
