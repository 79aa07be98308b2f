// Generates the large benchmark cases (once) and prints, for each, the whole-run time of
// surfgen against the floor measured in the same run, peak memory against the working
// arrays, and the sampling time per surface node.
//
//   bench_run SURFGEN MAKE_CASE CASES_DIR [REPEATS]
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "config/run_parameters.h"
#include "driver/working_arrays.h"
#include "floor.h"
#include "grid/rotation.h"
#include "grid/stretched_grid.h"
#include "terrain/sample_terrain.h"
#include "terrain/terrain_reader.h"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

struct Case {
  const char* name;
  int fine, meso, surface;
};

constexpr Case kCases[] = {
    {"fine500_surf200", 500, 100, 201},
    {"fine500_surf999", 500, 100, 1000},
    {"fine2000_surf999", 2000, 301, 1000},
    {"fine4000_surf999", 4000, 301, 1000},
};

struct ProcessRun {
  int status = -1;
  double seconds = 0.0;
  long max_rss_kib = 0;
};

ProcessRun run_process(const std::vector<std::string>& argv, const fs::path& cwd) {
  ProcessRun r;
  std::fflush(stdout);  // the child must not inherit buffered table lines
  auto t0 = Clock::now();
  pid_t pid = fork();
  if (pid == 0) {
    if (chdir(cwd.c_str()) != 0) _exit(127);
    if (!freopen("/dev/null", "w", stdout)) _exit(127);
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    execv(args[0], args.data());
    _exit(127);
  }
  int wstatus = 0;
  rusage usage{};
  wait4(pid, &wstatus, 0, &usage);
  r.seconds = std::chrono::duration<double>(Clock::now() - t0).count();
  r.status = WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : -1;
  r.max_rss_kib = usage.ru_maxrss;
  return r;
}

// Loads the case in-process and times the sampling phase alone.
bool sampling_seconds(const fs::path& dir, double& seconds, double& arrays_mib) {
  std::ostringstream sink;
  surfgen::Console console(sink);
  surfgen::RunParameters p;
  if (!surfgen::read_run_parameters(dir, console, p).is_ok()) return false;
  surfgen::WorkingArrays a;
  if (!surfgen::allocate_working_arrays(p, a).is_ok()) return false;
  surfgen::Extents fe, me;
  if (!surfgen::load_topography(dir, p, console, a.fine, fe).is_ok()) return false;
  if (p.ibcs == 1 && !surfgen::load_mesoscale(dir, p, console, a.meso, me).is_ok()) return false;
  surfgen::build_stretched_grid(p, a.xg, a.yg);
  const surfgen::Rotation rot = surfgen::make_rotation(surfgen::grid_angle(p.rot));
  auto t0 = Clock::now();
  surfgen::Status s = surfgen::sample_terrain(p, rot, a.xg, a.yg, a.fine, fe,
                                              p.ibcs == 1 ? &a.meso : nullptr,
                                              p.ibcs == 1 ? &me : nullptr, console, a.zg);
  seconds = std::chrono::duration<double>(Clock::now() - t0).count();
  arrays_mib = 4.0 * 3.0 *
               (double(a.fine.x.size()) + double(a.xg.size()) + double(a.meso.x.size())) /
               (1024.0 * 1024.0);
  return s.is_ok();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4) {
    std::fprintf(stderr, "usage: bench_run SURFGEN MAKE_CASE CASES_DIR [REPEATS]\n");
    return 2;
  }
  const std::string surfgen = fs::absolute(argv[1]).string();
  const std::string make_case = fs::absolute(argv[2]).string();
  const fs::path cases = fs::absolute(argv[3]);
  const int repeats = argc > 4 ? std::max(1, std::atoi(argv[4])) : 3;

  std::printf("%-18s %9s %9s %9s %9s %7s %9s %9s %9s %11s\n", "case", "nodes", "run s",
              "floor s", "parse s", "ratio", "peak MiB", "arrays", "extra", "sample ns/n");
  for (const Case& c : kCases) {
    const fs::path dir = cases / c.name;
    if (!fs::exists(dir / "preproc.cfg")) {
      std::ostringstream fine, meso, surf;
      fine << c.fine << 'x' << c.fine;
      meso << c.meso << 'x' << c.meso;
      surf << c.surface << 'x' << c.surface;
      ProcessRun g = run_process({make_case, dir.string(), "--fine", fine.str(), "--meso",
                                  meso.str(), "--surface", surf.str()},
                                 fs::current_path());
      if (g.status != 0) {
        std::fprintf(stderr, "bench_run: make_case failed for %s\n", c.name);
        return 1;
      }
    }
    const std::int64_t n = std::int64_t(c.surface - 1) * (c.surface - 1);
    double best_run = 1e30, best_floor = 1e30, best_parse = 1e30, best_sample = 1e30;
    long rss = 0;
    double arrays_mib = 0.0;
    for (int k = 0; k < repeats; ++k) {
      ProcessRun r = run_process({surfgen}, dir);
      if (r.status != 0) {
        std::fprintf(stderr, "bench_run: surfgen exit status %d on %s\n", r.status, c.name);
        return 1;
      }
      best_run = std::min(best_run, r.seconds);
      rss = std::max(rss, r.max_rss_kib);
      surfgen::bench::FloorTimes ft;
      if (!surfgen::bench::measure_floor(dir.string(), n, (dir / "floor").string(), ft)) {
        std::fprintf(stderr, "bench_run: floor failed on %s\n", c.name);
        return 1;
      }
      best_floor = std::min(best_floor, ft.parse_s + ft.format_s);
      best_parse = std::min(best_parse, ft.parse_s);
      double sample = 0.0;
      if (!sampling_seconds(dir, sample, arrays_mib)) {
        std::fprintf(stderr, "bench_run: sampling failed on %s\n", c.name);
        return 1;
      }
      best_sample = std::min(best_sample, sample);
    }
    const double peak_mib = double(rss) / 1024.0;
    std::printf("%-18s %9lld %9.3f %9.3f %9.3f %7.2f %9.1f %9.1f %9.1f %11.1f\n", c.name,
                static_cast<long long>(n), best_run, best_floor, best_parse, best_run / best_floor,
                peak_mib, arrays_mib, peak_mib - arrays_mib, 1e9 * best_sample / double(n));
    std::fflush(stdout);
  }
  return 0;
}
