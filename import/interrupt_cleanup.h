#pragma once
// The importer's files on SIGINT, SIGTERM and SIGHUP: its temporaries removed, a terrain file
// already replaced put back, then the process ended as the signal would have ended it.

#include <signal.h>

#include <filesystem>

namespace surfgen::import {

// While one lives, the signals clean up as above. One at a time.
class ImportInterrupts {
 public:
  ImportInterrupts();
  ~ImportInterrupts();
  ImportInterrupts(const ImportInterrupts&) = delete;
  ImportInterrupts& operator=(const ImportInterrupts&) = delete;

  // Removes path on a signal from now on (up to four paths); untrack stops that.
  static void track(const std::filesystem::path& path);
  static void untrack(const std::filesystem::path& path);
  // On a signal from now on, rename kept over target (kept empty: remove target); clear_restore
  // stops that.
  static void restore_on_signal(const std::filesystem::path& kept,
                                const std::filesystem::path& target);
  static void clear_restore();
};

// While one lives, SIGINT, SIGTERM and SIGHUP wait: for steps that must not be cut apart.
class HeldSignals {
 public:
  HeldSignals();
  ~HeldSignals();
  HeldSignals(const HeldSignals&) = delete;
  HeldSignals& operator=(const HeldSignals&) = delete;

 private:
  sigset_t old_;
};

}  // namespace surfgen::import
