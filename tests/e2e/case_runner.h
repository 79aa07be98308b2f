#pragma once
// Runs the surfgen binary in a scratch copy of a case directory and collects what it did.

#include <sys/types.h>

#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "support/scratch_dir.h"

namespace surfgen::e2e {

// Every regular file under a directory, by relative path, with its bytes.
using Snapshot = std::map<std::string, std::string>;

struct CaseRun {
  int exit_status = -1;  // -1: killed (signal or timeout)
  int signal = 0;        // the signal that ended the run, or 0
  std::string out;
  std::string err;
  Snapshot tecplot_before;
  Snapshot tecplot_after;
  std::filesystem::path work_dir;  // the scratch copy, removed by the destructor of ScratchDir
};

std::string read_file(const std::filesystem::path& path);
Snapshot snapshot(const std::filesystem::path& dir);

// The unit tests' scratch folder, for the copies of the cases too.
using ScratchDir = ::surfgen::ScratchDir;

// Where the run's standard output goes.
enum class StdoutTo {
  file,         // captured into CaseRun::out
  full_device,  // /dev/full: every write fails
  closed_pipe,  // a pipe whose reader is gone
};

struct RunOptions {
  int timeout_s = 60;  // the run is killed after this
  StdoutTo stdout_to = StdoutTo::file;
  // In the child, in dir, just before the binary starts (its pid is getpid()).
  std::function<void()> in_child;
  // In the test while the run goes on, given its pid; the run is waited for afterwards.
  std::function<void(pid_t)> while_running;
  // SURFGEN_THREADS for the run; unset when empty.
  std::string threads;
  std::vector<std::string> args;  // the command line after the program's name
  // Further environment variables of the run (name, value).
  std::vector<std::pair<std::string, std::string>> env = {};
};

// Runs binary with args in dir, stdin from /dev/null, killed after timeout_s seconds.
CaseRun run_in(const std::string& binary, const std::filesystem::path& dir, int timeout_s = 60,
               const std::vector<std::string>& args = {});

// The same, with the options above.
CaseRun run_in(const std::string& binary, const std::filesystem::path& dir,
               const RunOptions& options);

// Copies case_dir (without expected/) into scratch and runs binary there.
CaseRun run_case(const std::string& binary, const std::filesystem::path& case_dir,
                 const ScratchDir& scratch, const std::string& threads = {});

}  // namespace surfgen::e2e
