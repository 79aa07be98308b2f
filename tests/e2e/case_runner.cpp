/*
 * Runs a binary as a child process with redirected standard streams, and reports how it ended,
 * what it printed and what its tecplot directory held before and after. run_case copies a case
 * into scratch space and hands the copy to run_in, which forks, waits with a deadline and collects
 * the results. Output passes through temporary files beside the working directory, which are read
 * and removed once the child has been reaped.
 */
#include "case_runner.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>

namespace fs = std::filesystem;

namespace surfgen::e2e {

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

Snapshot snapshot(const fs::path& dir) {
  Snapshot files;
  std::error_code ec;
  // A missing directory gives an empty snapshot, the same as a directory without files.
  if (!fs::is_directory(dir, ec)) return files;
  for (const auto& entry : fs::recursive_directory_iterator(dir)) {
    if (entry.is_regular_file())
      files[fs::relative(entry.path(), dir).string()] = read_file(entry.path());
  }
  return files;
}

CaseRun run_in(const std::string& binary, const fs::path& dir, int timeout_s,
               const std::vector<std::string>& args) {
  RunOptions options;
  options.timeout_s = timeout_s;
  options.args = args;
  return run_in(binary, dir, options);
}

CaseRun run_in(const std::string& binary, const fs::path& dir, const RunOptions& options) {
  CaseRun run;
  run.work_dir = dir;
  run.tecplot_before = snapshot(dir / "tecplot");
  // For a dir of scratch/case this is scratch/case.stdout, outside the directory the child works
  // in.
  const fs::path out_path = dir.parent_path() / (dir.filename().string() + ".stdout");
  const fs::path err_path = dir.parent_path() / (dir.filename().string() + ".stderr");
  int pipe_fds[2] = {-1, -1};
  if (options.stdout_to == StdoutTo::closed_pipe) {
    if (::pipe(pipe_fds) != 0) return run;
    // The reader is gone before the run starts: its first write fails, whatever the timing.
    ::close(pipe_fds[0]);
    pipe_fds[0] = -1;
  }

  // These pointers borrow from binary and options.args, so both must stay unchanged until execv.
  std::vector<char*> argv{const_cast<char*>(binary.c_str())};
  for (const std::string& a : options.args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);

  pid_t pid = ::fork();
  if (pid == 0) {
    int in = ::open("/dev/null", O_RDONLY);
    int out = -1;
    switch (options.stdout_to) {
      case StdoutTo::file:
        out = ::open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        break;
      case StdoutTo::full_device:
        out = ::open("/dev/full", O_WRONLY);
        break;
      case StdoutTo::closed_pipe:
        out = pipe_fds[1];
        break;
    }
    int err = ::open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    // The output files are opened before chdir, so relative paths still resolve against the
    // parent's directory; a relative binary, however, is resolved against dir. Exit code 127
    // covers both failed setup and failed exec.
    if (in < 0 || out < 0 || err < 0 || ::chdir(dir.c_str()) != 0) ::_exit(127);
    ::dup2(in, 0);
    ::dup2(out, 1);
    ::dup2(err, 2);
    if (options.threads.empty()) {
      ::unsetenv("SURFGEN_THREADS");
    } else {
      ::setenv("SURFGEN_THREADS", options.threads.c_str(), 1);
    }
    if (pipe_fds[1] >= 0) ::close(pipe_fds[1]);
    // Applied after SURFGEN_THREADS, so an entry in options.env can override it.
    for (const auto& [name, value] : options.env) ::setenv(name.c_str(), value.c_str(), 1);
    if (options.in_child) options.in_child();
    ::execv(binary.c_str(), argv.data());
    ::_exit(127);
  }
  if (pipe_fds[1] >= 0) ::close(pipe_fds[1]);
  if (options.while_running) options.while_running(pid);
  int wstatus = 0;
  // The clock starts after while_running returns, so time spent in that callback does not count
  // towards the timeout.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(options.timeout_s);
  while (::waitpid(pid, &wstatus, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() > deadline) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &wstatus, 0);
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  // A run killed at the deadline gives exit_status -1 and signal SIGKILL; a normal exit with code
  // 3 gives 3 and 0.
  run.exit_status = WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : -1;
  run.signal = WIFSIGNALED(wstatus) ? WTERMSIG(wstatus) : 0;
  // Without a stdout file, as with full_device or closed_pipe, this reads as empty and the later
  // remove does nothing.
  run.out = read_file(out_path);
  run.err = read_file(err_path);
  fs::remove(out_path);
  fs::remove(err_path);
  run.tecplot_after = snapshot(dir / "tecplot");
  return run;
}

CaseRun run_case(const std::string& binary, const fs::path& case_dir, const ScratchDir& scratch,
                 const std::string& threads) {
  const fs::path work = scratch.path() / "case";
  fs::create_directories(work);
  for (const auto& entry : fs::directory_iterator(case_dir)) {
    if (entry.path().filename() == "expected") continue;
    // Copying throws if a target file already exists, so a scratch directory cannot take the same
    // case files twice.
    fs::copy(entry.path(), work / entry.path().filename(), fs::copy_options::recursive);
  }
  // Copies keep the source's mode, so read-only inputs gain owner write here while their other
  // bits stay.
  for (const auto& entry : fs::recursive_directory_iterator(work)) {
    fs::permissions(entry.path(), fs::perms::owner_read | fs::perms::owner_write,
                    fs::perm_options::add);
  }
  RunOptions options;
  options.threads = threads;
  return run_in(binary, work, options);
}

}  // namespace surfgen::e2e
