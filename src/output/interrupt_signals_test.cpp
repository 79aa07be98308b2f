#include "output/interrupt_signals.h"

#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <thread>

#include "support/scratch_dir.h"

namespace surfgen {
namespace {

namespace fs = std::filesystem;

// Runs child in a forked process that takes the signals first; its wait status.
int in_child(const std::function<int()>& child) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    forget_interrupts_in_child();
    ::_exit(child());
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  return status;
}

void pause_ms(long ms) {
  const timespec t{ms / 1000, (ms % 1000) * 1'000'000};
  ::nanosleep(&t, nullptr);
}

// A signal before the commit removes the tracked file and folder (not the untracked file) and
// ends the process by the signal; one ignored at start stays ignored; every thread started
// after the signals were taken has them blocked.
TEST(InterruptSignals, SignalRemovesWhatIsTrackedAndEndsTheProcess) {
  ScratchDir scratch;
  const fs::path dir = scratch.path();
  const int status = in_child([&] {
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    ::sigaction(SIGHUP, &ignore, nullptr);
    take_interrupt_signals();
    if (!interrupt_signals_taken()) return 3;
    bool blocked = false;
    std::thread([&] {
      sigset_t now;
      ::pthread_sigmask(SIG_BLOCK, nullptr, &now);
      blocked =
          sigismember(&now, SIGINT) && sigismember(&now, SIGTERM) && sigismember(&now, SIGHUP);
    }).join();
    if (!blocked) return 4;
    std::ofstream(dir / "tracked") << "x";
    std::ofstream(dir / "kept") << "x";
    fs::create_directories(dir / "staging/inner");
    std::ofstream(dir / "staging/inner/file") << "x";
    track(dir / "tracked");
    track(dir / "staging", Tracked::folder);
    track(dir / "kept");
    untrack(dir / "kept");
    ::kill(::getpid(), SIGHUP);
    pause_ms(200);
    ::kill(::getpid(), SIGINT);
    pause_ms(5000);
    return 5;
  });
  ASSERT_TRUE(WIFSIGNALED(status)) << status;
  EXPECT_EQ(WTERMSIG(status), SIGINT);
  EXPECT_FALSE(fs::exists(dir / "tracked"));
  EXPECT_FALSE(fs::exists(dir / "staging"));
  EXPECT_TRUE(fs::exists(dir / "kept"));
}

// From the commit on a signal is dropped: the process ends as it would have, its files left.
// One that came while a step held the signals waits for the step, then ends the process.
TEST(InterruptSignals, CommitDropsSignalsAndAWaitDelaysThem) {
  ScratchDir scratch;
  const fs::path dir = scratch.path();
  int status = in_child([&] {
    take_interrupt_signals();
    std::ofstream(dir / "tracked") << "x";
    track(dir / "tracked");
    begin_commit();
    ::kill(::getpid(), SIGTERM);
    pause_ms(200);
    return commit_begun() ? 7 : 8;
  });
  ASSERT_TRUE(WIFEXITED(status)) << status;
  EXPECT_EQ(WEXITSTATUS(status), 7);
  EXPECT_TRUE(fs::exists(dir / "tracked"));

  status = in_child([&] {
    take_interrupt_signals();
    {
      SignalsWait wait;
      ::kill(::getpid(), SIGTERM);
      pause_ms(200);  // the signal's thread waits meanwhile
      std::ofstream(dir / "made in the wait") << "x";
      track(dir / "made in the wait");
    }
    pause_ms(5000);
    return 5;
  });
  ASSERT_TRUE(WIFSIGNALED(status)) << status;
  EXPECT_EQ(WTERMSIG(status), SIGTERM);
  EXPECT_FALSE(fs::exists(dir / "made in the wait"));
}

}  // namespace
}  // namespace surfgen
