#include "support/parallel.h"

#include <gtest/gtest.h>
#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace surfgen {
namespace {

// The calling thread's affinity mask narrowed to the first count cores it may run on, and put
// back afterwards, so that the expected defaults do not come from the function under test.
class NarrowedAffinity {
 public:
  explicit NarrowedAffinity(int count) {
    ok_ = ::sched_getaffinity(0, sizeof before_, &before_) == 0 && CPU_COUNT(&before_) >= count;
    if (!ok_) return;
    cpu_set_t narrow;
    CPU_ZERO(&narrow);
    for (int cpu = 0, taken = 0; cpu < CPU_SETSIZE && taken < count; ++cpu) {
      if (!CPU_ISSET(cpu, &before_)) continue;
      CPU_SET(cpu, &narrow);
      ++taken;
    }
    ok_ = ::sched_setaffinity(0, sizeof narrow, &narrow) == 0;
  }
  ~NarrowedAffinity() {
    if (ok_) ::sched_setaffinity(0, sizeof before_, &before_);
  }
  bool ok() const { return ok_; }

 private:
  cpu_set_t before_;
  bool ok_ = false;
};

TEST(Parallel, ThreadSettingFromTheEnvironment) {
  struct Case {
    const char* value;
    int threads;  // 0: the cores of the mask
    bool note;
  };
  const Case cases[] = {
      {nullptr, 0, false}, {"", 0, false},    {"1", 1, false},
      {"3", 3, false},     {"16", 16, false}, {"100000", kMaxThreads, false},
      {"0", 0, true},      {"-2", 0, true},   {"four", 0, true},
      {"4x", 0, true},     {" 4", 0, true},   {"99999999999999999999", kMaxThreads, false},
  };
  for (int cores : {1, 2}) {
    NarrowedAffinity mask(cores);
    if (!mask.ok()) continue;  // a machine of one core
    for (const Case& c : cases) {
      ThreadSetting s = thread_setting(c.value);
      const char* shown = c.value == nullptr ? "(unset)" : c.value;
      EXPECT_EQ(s.threads, c.threads == 0 ? cores : c.threads) << shown << " on " << cores;
      EXPECT_EQ(!s.note.empty(), c.note) << shown;
    }
    EXPECT_EQ(thread_setting("abc").note, "SURFGEN_THREADS='abc' is not a positive count; using " +
                                              std::to_string(cores) + " threads");
  }
}

// Whichever thread throws, every share still runs and the exception reaches the caller.
TEST(Parallel, RunOnThreadsHandsAWorkersExceptionToTheCaller) {
  for (int threads : {1, 2, 5}) {
    for (int thrower = 0; thrower < threads; ++thrower) {
      std::atomic<int> ran{0};
      try {
        run_on_threads(threads, [&](int t) {
          ++ran;
          if (t == thrower) throw std::runtime_error("share " + std::to_string(t));
        });
        ADD_FAILURE() << "nothing thrown: " << threads << " threads, thrower " << thrower;
      } catch (const std::runtime_error& e) {
        EXPECT_EQ(std::string(e.what()), "share " + std::to_string(thrower));
      }
      EXPECT_EQ(ran.load(), threads);
    }
  }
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

// Phases after the first start no threads: the same workers serve every call.
TEST(Parallel, WorkersAreStartedOnceAndServeEveryLaterCall) {
  std::mutex m;
  std::set<std::thread::id> seen;
  auto note = [&] {
    std::lock_guard lock(m);
    seen.insert(std::this_thread::get_id());
  };
  for (int round = 0; round < 20; ++round) {
    run_on_threads(6, [&](int) { note(); });
    run_blocks_in_order(
        6, 40, 8, [&](std::int64_t) { note(); }, [](std::int64_t) { return true; });
    BackgroundWork background(note);
    background.join();
  }
  // Six threads at most in one call, the caller among them; a thread per call would give
  // hundreds.
  EXPECT_LE(seen.size(), 7u);
}

// Every worker busy with the shares of an outer call: the inner calls still end, their work
// done on the threads that wait for them, with every block consumed in order.
TEST(Parallel, CallsEndWhenNoWorkerIsFree) {
  for (int threads : {2, 5}) {
    std::atomic<int> shares{0};
    run_on_threads(threads, [&](int) {
      std::int64_t expect = 0;
      bool in_order = true;
      std::atomic<int> worked{0};
      run_blocks_in_order(
          threads, 50, 3, [&](std::int64_t) { ++worked; },
          [&](std::int64_t b) {
            in_order = in_order && b == expect++;
            return true;
          });
      std::atomic<int> inner{0};
      run_on_threads(threads, [&](int) { ++inner; });
      EXPECT_TRUE(in_order);
      EXPECT_EQ(expect, 50);
      EXPECT_EQ(worked.load(), 50);
      EXPECT_EQ(inner.load(), threads);
      ++shares;
    });
    EXPECT_EQ(shares.load(), threads);
  }
}

TEST(Parallel, BackgroundWorkIsJoinedWithItsException) {
  std::atomic<bool> ran{false};
  BackgroundWork fine([&] { ran = true; });
  fine.join();
  EXPECT_TRUE(ran.load());
  BackgroundWork failing([] { throw std::runtime_error("grid"); });
  try {
    failing.join();
    ADD_FAILURE() << "nothing thrown";
  } catch (const std::runtime_error& e) {
    EXPECT_EQ(std::string(e.what()), "grid");
  }
  // Joined twice: the second join neither runs it again nor throws.
  EXPECT_NO_THROW(failing.join());
}

// A child made by fork has none of its parent's workers: its calls still end, on threads of
// its own.
TEST(Parallel, ForkedChildRunsItsOwnCalls) {
#ifdef __SANITIZE_THREAD__
  GTEST_SKIP() << "ThreadSanitizer starts no thread after a fork of a threaded process";
#endif
  run_on_threads(4, [](int) {});
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    std::atomic<int> shares{0};
    run_on_threads(4, [&](int) { ++shares; });
    std::int64_t consumed = 0;
    run_blocks_in_order(
        4, 30, 4, [](std::int64_t) {}, [&](std::int64_t) { return ++consumed > 0; });
    ::_exit(shares == 4 && consumed == 30 ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

}  // namespace
}  // namespace surfgen
