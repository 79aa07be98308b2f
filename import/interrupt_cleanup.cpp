/*
 * Keeps a small table of paths and one optional rename in static storage, and acts on them from a
 * signal handler. ImportInterrupts installs the handler and later puts the earlier actions back;
 * between the two, track and restore_on_signal fill the storage while HeldSignals keeps the
 * signals out.
 */
#include "import/interrupt_cleanup.h"

#include <unistd.h>

#include <csignal>
#include <cstring>

namespace surfgen::import {
namespace {

// Paths the handler may use, in fixed storage: it may not allocate.
constexpr int kSlots = 4;
constexpr std::size_t kPathMax = 4096;
char g_tracked[kSlots][kPathMax];
volatile std::sig_atomic_t g_used[kSlots];
char g_kept[kPathMax], g_target[kPathMax];
volatile std::sig_atomic_t g_restore = 0;
bool g_active = false;

const int kSignals[] = {SIGINT, SIGTERM, SIGHUP};
struct sigaction g_previous[3];

void on_signal(int sig) {
  if (g_restore != 0) {
    if (g_kept[0] != '\0') {
      ::rename(g_kept, g_target);
    } else {
      ::unlink(g_target);
    }
  }
  for (int k = 0; k < kSlots; ++k) {
    if (g_used[k] != 0) ::unlink(g_tracked[k]);
  }
  // The signal is blocked while its handler runs, so the raise stays pending and takes the default
  // action once the handler returns.
  std::signal(sig, SIG_DFL);
  std::raise(sig);
}

bool copy_path(char* to, const std::filesystem::path& from) {
  const std::string& s = from.native();
  // A path of 4096 bytes or more is refused, as its closing null would not fit.
  if (s.size() >= kPathMax) return false;
  std::memcpy(to, s.c_str(), s.size() + 1);
  return true;
}

// The handler must not see a half-written slot.
using Blocked = HeldSignals;

}  // namespace

ImportInterrupts::ImportInterrupts() {
  for (int k = 0; k < kSlots; ++k) g_used[k] = 0;
  g_restore = 0;
  g_active = true;
  struct sigaction action {};
  action.sa_handler = on_signal;
  sigemptyset(&action.sa_mask);
  // Blocking all three during the handler keeps a second signal from cutting into the cleanup.
  for (int s : kSignals) sigaddset(&action.sa_mask, s);
  for (int k = 0; k < 3; ++k) sigaction(kSignals[k], &action, &g_previous[k]);
}

ImportInterrupts::~ImportInterrupts() {
  for (int k = 0; k < 3; ++k) sigaction(kSignals[k], &g_previous[k], nullptr);
  g_active = false;
}

void ImportInterrupts::track(const std::filesystem::path& path) {
  if (!g_active) return;
  Blocked blocked;
  for (int k = 0; k < kSlots; ++k) {
    if (g_used[k] == 0 && copy_path(g_tracked[k], path)) {
      g_used[k] = 1;
      return;
    }
  }
}

void ImportInterrupts::untrack(const std::filesystem::path& path) {
  Blocked blocked;
  for (int k = 0; k < kSlots; ++k) {
    if (g_used[k] != 0 && path.native() == g_tracked[k]) g_used[k] = 0;
  }
}

void ImportInterrupts::restore_on_signal(const std::filesystem::path& kept,
                                         const std::filesystem::path& target) {
  if (!g_active) return;
  Blocked blocked;
  // Armed last, so that the handler finds both paths complete.
  if (copy_path(g_kept, kept) && copy_path(g_target, target)) g_restore = 1;
}

HeldSignals::HeldSignals() {
  sigset_t set;
  sigemptyset(&set);
  for (int s : kSignals) sigaddset(&set, s);
  // The earlier mask is kept, so these can nest: an inner one ending leaves the signals held by
  // the outer.
  sigprocmask(SIG_BLOCK, &set, &old_);
}

HeldSignals::~HeldSignals() { sigprocmask(SIG_SETMASK, &old_, nullptr); }

void ImportInterrupts::clear_restore() {
  Blocked blocked;
  g_restore = 0;
}

}  // namespace surfgen::import
