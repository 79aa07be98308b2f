#include "support/parallel.h"

#include <gtest/gtest.h>

#include <atomic>
#include <vector>

namespace surfgen {
namespace {

TEST(Parallel, ThreadSettingFromTheEnvironment) {
  const int cores = available_cores();
  ASSERT_GE(cores, 1);
  struct Case {
    const char* value;
    int threads;
    bool note;
  };
  const Case cases[] = {
      {nullptr, cores, false}, {"", cores, false},  {"1", 1, false},
      {"3", 3, false},         {"16", 16, false},   {"100000", kMaxThreads, false},
      {"0", cores, true},      {"-2", cores, true}, {"four", cores, true},
      {"4x", cores, true},     {" 4", cores, true}, {"99999999999999999999", kMaxThreads, false},
  };
  for (const Case& c : cases) {
    ThreadSetting s = thread_setting(c.value);
    const char* shown = c.value == nullptr ? "(unset)" : c.value;
    EXPECT_EQ(s.threads, c.threads) << shown;
    EXPECT_EQ(!s.note.empty(), c.note) << shown;
  }
  EXPECT_EQ(thread_setting("abc").note, "SURFGEN_THREADS='abc' is not a positive count; using " +
                                            std::to_string(cores) + " threads");
}

// Blocks are consumed in order, each after its work, never more than window ahead; a consumer
// that stops ends the run with no later block consumed.
TEST(Parallel, BlocksAreConsumedInOrderWithinTheWindow) {
  for (int threads : {1, 2, 3, 16}) {
    for (std::int64_t blocks : {0, 1, 5, 200}) {
      for (std::int64_t stop_at : {std::int64_t{-1}, std::int64_t{3}}) {
        const std::int64_t window = 4;
        std::vector<std::atomic<int>> worked(static_cast<std::size_t>(blocks));
        std::atomic<std::int64_t> consumed{0};
        std::atomic<bool> too_far{false};
        std::vector<std::int64_t> order;
        run_blocks_in_order(
            threads, blocks, window,
            [&](std::int64_t b) {
              if (b >= consumed.load() + window) too_far = true;
              worked[static_cast<std::size_t>(b)] = 1;
            },
            [&](std::int64_t b) {
              EXPECT_EQ(worked[static_cast<std::size_t>(b)].load(), 1);
              order.push_back(b);
              consumed = b + 1;
              return b != stop_at;
            });
        const std::int64_t expect = stop_at >= 0 && stop_at < blocks ? stop_at + 1 : blocks;
        ASSERT_EQ(static_cast<std::int64_t>(order.size()), expect) << threads << " " << blocks;
        for (std::int64_t k = 0; k < expect; ++k) EXPECT_EQ(order[static_cast<std::size_t>(k)], k);
        EXPECT_FALSE(too_far) << threads << " threads";
      }
    }
  }
}

}  // namespace
}  // namespace surfgen
