// The timeline of one run: each phase's wall time and how many threads were working in it, so
// that the serial parts of a run are seen. Each repeat is a run of its own in a fresh child
// process (forked, so that no page, thread or arena of an earlier repeat is reused); the repeat
// with the shortest whole run is shown. Process start-up (exec, loading) is not included.
//
//   timeline CASE_DIR [REPEATS] [THREADS]
//
// busy is the threads' working time summed over the phase's wall time: the threads working on
// average. peak is the most that worked at once; io is the calling thread's time in write(2).
#include "support/timeline.h"

#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "driver/run_driver.h"
#include "support/parallel.h"

namespace {

std::string load_average() {
  std::ifstream in("/proc/loadavg");
  std::string one, five, fifteen;
  in >> one >> five >> fifteen;
  return one + " " + five + " " + fifteen;
}

// One run in a child; its phases come back as lines "name\tstart\twall\tbusy\tio\tpeak".
bool run_once(const std::filesystem::path& dir, const surfgen::ThreadSetting& threads,
              std::vector<surfgen::PhaseTime>& phases, int& status) {
  int fds[2];
  if (::pipe(fds) != 0) return false;
  std::fflush(stdout);
  const pid_t pid = ::fork();
  if (pid < 0) return false;
  if (pid == 0) {
    ::close(fds[0]);
    std::ostringstream out, err;
    surfgen::Timeline timeline;
    surfgen::install_timeline(&timeline);
    timeline.mark("parameters");
    const int code = surfgen::run_main(out, err, dir, threads);
    timeline.finish();
    surfgen::install_timeline(nullptr);
    std::string text = std::to_string(code) + "\n";
    for (const surfgen::PhaseTime& p : timeline.phases()) {
      char line[256];
      std::snprintf(line, sizeof line, "%s\t%.9f\t%.9f\t%.9f\t%.9f\t%d\n", p.name.c_str(),
                    p.start_s, p.wall_s, p.busy_s, p.io_s, p.peak_threads);
      text += line;
    }
    const char* data = text.data();
    for (std::size_t left = text.size(); left > 0;) {
      const ssize_t n = ::write(fds[1], data, left);
      if (n <= 0) break;
      data += n;
      left -= static_cast<std::size_t>(n);
    }
    ::_exit(0);
  }
  ::close(fds[1]);
  std::string text;
  char buf[4096];
  for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;) text.append(buf, buf + n);
  ::close(fds[0]);
  int wstatus = 0;
  ::waitpid(pid, &wstatus, 0);
  std::istringstream in(text);
  if (!(in >> status)) return false;
  in.ignore();
  phases.clear();
  for (std::string line; std::getline(in, line);) {
    surfgen::PhaseTime p;
    char name[128];
    if (std::sscanf(line.c_str(), "%127[^\t]\t%lf\t%lf\t%lf\t%lf\t%d", name, &p.start_s, &p.wall_s,
                    &p.busy_s, &p.io_s, &p.peak_threads) != 6) {
      return false;
    }
    p.name = name;
    phases.push_back(p);
  }
  return true;
}

double total(const std::vector<surfgen::PhaseTime>& phases) {
  if (phases.empty()) return 0.0;
  return phases.back().start_s + phases.back().wall_s;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: timeline CASE_DIR [REPEATS] [THREADS]\n");
    return 2;
  }
  const std::filesystem::path dir = std::filesystem::absolute(argv[1]);
  const int repeats = argc > 2 ? std::max(1, std::atoi(argv[2])) : 5;
  const surfgen::ThreadSetting threads =
      surfgen::thread_setting(argc > 3 ? argv[3] : std::getenv("SURFGEN_THREADS"));
  if (::chdir(dir.c_str()) != 0) {
    std::fprintf(stderr, "timeline: cannot enter %s\n", dir.c_str());
    return 2;
  }
  const std::string load_before = load_average();
  std::vector<surfgen::PhaseTime> best;
  for (int k = 0; k < repeats; ++k) {
    std::vector<surfgen::PhaseTime> phases;
    int status = -1;
    if (!run_once(".", threads, phases, status) || status != 0) {
      std::fprintf(stderr, "timeline: the run failed (exit status %d)\n", status);
      return 1;
    }
    if (best.empty() || total(phases) < total(best)) best = phases;
  }
  std::printf("%s, %d threads, best of %d runs (load average %s before, %s after)\n", dir.c_str(),
              threads.threads, repeats, load_before.c_str(), load_average().c_str());
  std::printf("%-24s %8s %8s %6s %6s %5s %8s\n", "phase", "start ms", "wall ms", "share", "busy",
              "peak", "io ms");
  const double all = total(best);
  for (const surfgen::PhaseTime& p : best) {
    std::printf("%-24s %8.1f %8.1f %5.1f%% %6.1f %5d %8.1f\n", p.name.c_str(), 1e3 * p.start_s,
                1e3 * p.wall_s, 100.0 * p.wall_s / all, p.wall_s > 0 ? p.busy_s / p.wall_s : 0.0,
                p.peak_threads, 1e3 * p.io_s);
  }
  std::printf("%-24s %8s %8.1f\n", "whole run", "", 1e3 * all);
  return 0;
}
