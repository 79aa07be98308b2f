#pragma once
// Runs the surfgen binary in a scratch copy of a case directory and collects what it did.

#include <filesystem>
#include <map>
#include <string>

namespace surfgen::e2e {

// Every regular file under a directory, by relative path, with its bytes.
using Snapshot = std::map<std::string, std::string>;

struct CaseRun {
  int exit_status = -1;  // -1: killed (signal or timeout)
  std::string out;
  std::string err;
  Snapshot tecplot_before;
  Snapshot tecplot_after;
  std::filesystem::path work_dir;  // the scratch copy, removed by the destructor of ScratchDir
};

std::string read_file(const std::filesystem::path& path);
Snapshot snapshot(const std::filesystem::path& dir);

// A fresh directory under the system's temporary directory, removed with its content.
class ScratchDir {
 public:
  ScratchDir();
  ~ScratchDir();
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// Runs binary with no arguments in dir, stdin from /dev/null, killed after timeout_s seconds;
// with SURFGEN_THREADS set to threads when it is not empty (and removed when it is).
CaseRun run_in(const std::string& binary, const std::filesystem::path& dir, int timeout_s = 60,
               const std::string& threads = {});

// Copies case_dir (without expected/) into scratch and runs binary there.
CaseRun run_case(const std::string& binary, const std::filesystem::path& case_dir,
                 const ScratchDir& scratch, const std::string& threads = {});

}  // namespace surfgen::e2e
