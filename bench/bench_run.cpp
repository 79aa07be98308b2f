// Generates the large benchmark cases (once) and prints, for each, the whole-run time of
// surfgen on all the cores it may use (rerun in place, and a first run with no earlier pair),
// on one and on two, against the floors measured in the same run: the single-core floor (parse
// and format) and the I/O floors (read the inputs, write the outputs: over an earlier pair, and
// where there is none); then peak memory against the working arrays and the sampling time per
// node. With BEFORE, a second build is measured in the same runs, one row each; BENCH_CASES
// (names joined by commas) keeps only those cases.
//
//   bench_run SURFGEN MAKE_CASE CASES_DIR [REPEATS [BEFORE]]
#include <fcntl.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "config/run_parameters.h"
#include "driver/working_arrays.h"
#include "floor.h"
#include "grid/rotation.h"
#include "grid/stretched_grid.h"
#include "support/parallel.h"
#include "terrain/sample_terrain.h"
#include "terrain/terrain_reader.h"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

// surface and meso are keys one above the node count per side, so surface 201 gives 200 x 200 =
// 40000 output nodes.
struct Case {
  const char* name;
  int fine, meso, surface;
  const char* extra = nullptr;  // one more make_case option
  bool huge = false;            // skipped with a message when disk or memory is short
};

constexpr Case kCases[] = {
    {"fine500_surf200", 500, 100, 201},
    {"fine500_surf999", 500, 100, 1000},
    {"fine2000_surf999", 2000, 301, 1000},
    {"fine2000_meso601", 2000, 602, 1000},
    {"fine4000_surf999", 4000, 301, 1000},
    {"fine2000_dupcol", 2000, 301, 1000, "--dup-column"},
    {"fine4000_dupcol", 4000, 301, 1000, "--dup-column"},
    {"fine2000_dexp", 2000, 301, 1000, "--d-exponent"},
    {"fine2000_surf3000", 2000, 301, 3001},
    {"fine10000_surf999", 10000, 301, 1000, nullptr, true},
};

// MemAvailable of /proc/meminfo in MiB, or -1.
long available_mib() {
  std::ifstream in("/proc/meminfo");
  std::string key;
  long kib = 0;
  std::string unit;
  // Reading in threes holds because the leading lines of /proc/meminfo each have a key, a number
  // and a unit. Without the key the stream fails in the end and the result is -1, which main takes
  // as unknown.
  while (in >> key >> kib >> unit) {
    if (key == "MemAvailable:") return kib / 1024;
  }
  return -1;
}

// Writes a file of size bytes from buf (1 MiB of spaces); false when it cannot.
bool write_file(const fs::path& path, std::uintmax_t size, const std::vector<char>& buf) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (fd < 0) return false;
  for (std::uintmax_t left = size; left > 0;) {
    std::size_t n = static_cast<std::size_t>(std::min<std::uintmax_t>(left, buf.size()));
    if (::write(fd, buf.data(), n) != static_cast<ssize_t>(n)) return ::close(fd), false;
    left -= n;
  }
  return ::close(fd) == 0;
}

// The I/O floors: every input byte read with read(2) into one buffer, then files of the two
// output sizes written with write(2). The rerun floor writes them beside the earlier pair in
// tecplot/ and renames them over it, which frees the earlier pages, as a rerun in place must
// (the pair it replaces was written by the run before, as the one a rerun replaces); the
// first-run floor writes them into floor/, where no earlier pair is (removed outside the time).
bool io_floor(const fs::path& dir, std::uintmax_t out_rot, std::uintmax_t out_nrot, bool rerun,
              double& seconds) {
  constexpr std::size_t kBuf = std::size_t{1} << 20;
  std::vector<char> buf(kBuf, ' ');
  const fs::path out_dir = rerun ? dir / "tecplot" : dir / "floor";
  fs::create_directories(out_dir);
  const std::pair<const char*, std::uintmax_t> outputs[] = {{"rough_rot.vtk", out_rot},
                                                            {"rough_nrot.vtk", out_nrot}};
  for (auto [name, size] : outputs) {
    if (!rerun) ::unlink((out_dir / name).c_str());
  }
  auto t0 = Clock::now();
  for (const char* name : {"topography/roug.dat", "topography/topo.wrf"}) {
    int fd = ::open((dir / name).c_str(), O_RDONLY);
    if (fd < 0) continue;
    while (::read(fd, buf.data(), kBuf) > 0) {
    }
    ::close(fd);
  }
  for (auto [name, size] : outputs) {
    const fs::path path = out_dir / name;
    const fs::path temp = out_dir / (std::string(".floor.") + name);
    if (!write_file(rerun ? temp : path, size, buf)) return false;
  }
  for (auto [name, size] : outputs) {
    const fs::path path = out_dir / name;
    const fs::path temp = out_dir / (std::string(".floor.") + name);
    if (rerun && ::rename(temp.c_str(), path.c_str()) != 0) return false;
  }
  seconds = std::chrono::duration<double>(Clock::now() - t0).count();
  return true;
}

// status stays nonzero unless the child exits by itself with 0, so callers need to test only that.
struct ProcessRun {
  int status = -1;
  double seconds = 0.0;
  long max_rss_kib = 0;
};

// Runs argv in cwd; on the last cores of the ones allowed when cores > 1, with
// SURFGEN_THREADS=1 when cores == 1.
ProcessRun run_process(const std::vector<std::string>& argv, const fs::path& cwd, int cores = 0) {
  ProcessRun r;
  std::fflush(stdout);  // the child must not inherit buffered table lines
  auto t0 = Clock::now();
  pid_t pid = fork();
  if (pid == 0) {
    // The child leaves through _exit on each failure, so it does not run the parent's exit
    // handlers or flush its copied stdio buffers; 127 then reaches the caller as the status.
    if (chdir(cwd.c_str()) != 0) _exit(127);
    // With cores == 0 neither this nor the affinity below applies, and the program picks its own
    // thread count.
    if (cores == 1) setenv("SURFGEN_THREADS", "1", 1);
    if (cores > 1) {
      cpu_set_t allowed;
      cpu_set_t use;
      CPU_ZERO(&use);
      if (sched_getaffinity(0, sizeof allowed, &allowed) != 0) _exit(127);
      // Walks down from the highest core number: with cores 0 to 7 allowed and cores == 2, it
      // takes 7 and 6. If fewer are allowed, it takes those there are.
      for (int c = CPU_SETSIZE - 1, taken = 0; c >= 0 && taken < cores; --c) {
        if (CPU_ISSET(c, &allowed)) CPU_SET(c, &use), ++taken;
      }
      if (sched_setaffinity(0, sizeof use, &use) != 0) _exit(127);
    }
    if (!freopen("/dev/null", "w", stdout)) _exit(127);
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    // execv does not search PATH and the directory has already changed, so argv[0] must be an
    // absolute path.
    execv(args[0], args.data());
    _exit(127);
  }
  int wstatus = 0;
  rusage usage{};
  // wait4 gives the usage of this one child; getrusage with RUSAGE_CHILDREN would mix in the peak
  // of earlier children.
  wait4(pid, &wstatus, 0, &usage);
  r.seconds = std::chrono::duration<double>(Clock::now() - t0).count();
  // A child ended by a signal has no exit status and is reported as -1.
  r.status = WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : -1;
  r.max_rss_kib = usage.ru_maxrss;
  return r;
}

// Loads the case in-process and times the sampling phase alone.
bool sampling_seconds(const fs::path& dir, int threads, double& seconds, double& arrays_mib) {
  std::ostringstream sink;
  surfgen::Console console(sink);
  surfgen::RunParameters p;
  if (!surfgen::read_run_parameters(dir, console, p).is_ok()) return false;
  surfgen::WorkingArrays a;
  if (!surfgen::allocate_working_arrays(p, threads, a).is_ok()) return false;
  surfgen::Extents fe, me;
  if (!surfgen::load_topography(dir, p, console, a.fine, fe, threads).is_ok()) return false;
  if (p.ibcs == 1 && !surfgen::load_mesoscale(dir, p, console, a.meso, me, threads).is_ok()) {
    return false;
  }
  surfgen::build_stretched_grid(p, a.xg, a.yg);
  const surfgen::Rotation rot = surfgen::make_rotation(surfgen::grid_angle(p.rot));
  const surfgen::CellLocator fine(a.fine, threads);
  const surfgen::CellLocator meso(a.meso, threads);
  auto t0 = Clock::now();
  surfgen::Status s =
      surfgen::sample_terrain(p, rot, a.xg, a.yg, fine, fe, p.ibcs == 1 ? &meso : nullptr,
                              p.ibcs == 1 ? &me : nullptr, console, a.zg, threads);
  seconds = std::chrono::duration<double>(Clock::now() - t0).count();
  arrays_mib = 4.0 * 3.0 *
               (double(a.fine.x.size()) + double(a.xg.size()) + double(a.meso.x.size())) /
               (1024.0 * 1024.0);
  return s.is_ok();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4) {
    std::fprintf(stderr, "usage: bench_run SURFGEN MAKE_CASE CASES_DIR [REPEATS [BEFORE]]\n");
    return 2;
  }
  std::vector<std::string> builds{fs::absolute(argv[1]).string()};
  if (argc > 5) builds.push_back(fs::absolute(argv[5]).string());
  const std::string make_case = fs::absolute(argv[2]).string();
  const fs::path cases = fs::absolute(argv[3]);
  const int repeats = argc > 4 ? std::max(1, std::atoi(argv[4])) : 3;

  const int cores = surfgen::available_cores();
  std::printf(
      "%d cores available; every time is the best of %d runs; floors measured in the same runs\n",
      cores, repeats);
  std::printf(
      "%-18s %-6s %9s %4s %7s %7s %7s %7s %7s %6s %6s %6s %7s %6s %7s %6s %8s %7s %6s %9s\n",
      "case", "build", "nodes", "thr", "run s", "first s", "floor1", "io s", "io1 s", "r/fl1",
      "r/io", "f/io1", "1thr s", "r1/fl1", "2core s", "r2/r1", "peak MiB", "arrays", "extra",
      "sample ns");
  // BENCH_CASES="name,name": only those rows.
  const char* only = std::getenv("BENCH_CASES");
  for (const Case& c : kCases) {
    const fs::path dir = cases / c.name;
    if (only != nullptr && ("," + std::string(only) + ",").find("," + std::string(c.name) + ",") ==
                               std::string::npos) {
      continue;
    }
    if (c.huge) {
      const double arrays_mib =
          12.0 * (double(c.fine) * c.fine + double(c.surface) * c.surface) / 1048576.0;
      const long mem = available_mib();
      const auto space =
          fs::space(cases.parent_path().empty() ? fs::path(".") : cases.parent_path());
      const bool have = fs::exists(dir / "preproc.cfg");
      const double need_disk_mib =
          (have ? 0.0 : 33.0 * double(c.fine) * c.fine / 1048576.0) + 300.0;
      if (mem >= 0 && double(mem) < 2.0 * arrays_mib + 1024.0) {
        std::printf("%-18s skipped: %ld MiB of memory available, %0.f MiB needed\n", c.name, mem,
                    2.0 * arrays_mib + 1024.0);
        continue;
      }
      if (double(space.available) / 1048576.0 < need_disk_mib) {
        std::printf("%-18s skipped: %.0f MiB of disk free, %.0f MiB needed\n", c.name,
                    double(space.available) / 1048576.0, need_disk_mib);
        continue;
      }
    }
    if (!fs::exists(dir / "preproc.cfg")) {
      std::ostringstream fine, meso, surf;
      fine << c.fine << 'x' << c.fine;
      meso << c.meso << 'x' << c.meso;
      surf << c.surface << 'x' << c.surface;
      std::vector<std::string> args{make_case, dir.string(), "--fine",    fine.str(),
                                    "--meso",  meso.str(),   "--surface", surf.str()};
      if (c.extra != nullptr) args.push_back(c.extra);
      ProcessRun g = run_process(args, fs::current_path());
      if (g.status != 0) {
        std::fprintf(stderr, "bench_run: make_case failed for %s\n", c.name);
        return 1;
      }
    }
    const std::int64_t n = std::int64_t(c.surface - 1) * (c.surface - 1);
    // For each build: run, first run, one thread, two cores; the peak memory of the run.
    struct Best {
      double run = 1e30, first = 1e30, one = 1e30, two = 1e30;
      long rss = 0;
    };
    std::vector<Best> best(builds.size());
    double best_floor = 1e30, best_io = 1e30, best_io_first = 1e30, best_sample = 1e30;
    double arrays_mib = 0.0;
    for (int k = 0; k < repeats; ++k) {
      // The builds take turns at going first; every time starts with the earlier writes on disk
      // (sync outside the time), so that no run replaces a pair still being written back.
      for (std::size_t turn = 0; turn < builds.size(); ++turn) {
        const std::size_t v = (turn + static_cast<std::size_t>(k)) % builds.size();
        for (int use : {0, 3, 1, 2}) {
          ::sync();
          if (use == 3) {
            // A first run: no earlier pair to replace (removed outside the time).
            fs::remove(dir / "tecplot/rough_rot.vtk");
            fs::remove(dir / "tecplot/rough_nrot.vtk");
          }
          ProcessRun r = run_process({builds[v]}, dir, use == 3 ? 0 : use);
          if (r.status != 0) {
            std::fprintf(stderr, "bench_run: %s exit status %d on %s\n", builds[v].c_str(),
                         r.status, c.name);
            return 1;
          }
          Best& b = best[v];
          double& t = use == 0 ? b.run : use == 3 ? b.first : use == 1 ? b.one : b.two;
          t = std::min(t, r.seconds);
          if (use == 0) b.rss = std::max(b.rss, r.max_rss_kib);
        }
      }
      const auto rot = fs::file_size(dir / "tecplot/rough_rot.vtk");
      const auto nrot = fs::file_size(dir / "tecplot/rough_nrot.vtk");
      double io = 0.0, io_first = 0.0;
      ::sync();
      const bool rerun_ok = io_floor(dir, rot, nrot, true, io);
      ::sync();
      if (!rerun_ok || !io_floor(dir, rot, nrot, false, io_first)) {
        std::fprintf(stderr, "bench_run: I/O floor failed on %s\n", c.name);
        return 1;
      }
      best_io = std::min(best_io, io);
      best_io_first = std::min(best_io_first, io_first);
      surfgen::bench::FloorTimes ft;
      ::sync();
      if (!surfgen::bench::measure_floor(dir.string(), n, (dir / "floor").string(), ft)) {
        std::fprintf(stderr, "bench_run: floor failed on %s\n", c.name);
        return 1;
      }
      best_floor = std::min(best_floor, ft.parse_s + ft.format_s);
      double sample = 0.0;
      if (!sampling_seconds(dir, cores, sample, arrays_mib)) {
        std::fprintf(stderr, "bench_run: sampling failed on %s\n", c.name);
        return 1;
      }
      best_sample = std::min(best_sample, sample);
    }
    for (std::size_t v = 0; v < builds.size(); ++v) {
      const Best& b = best[v];
      const double peak_mib = double(b.rss) / 1024.0;
      std::printf(
          "%-18s %-6s %9lld %4d %7.3f %7.3f %7.3f %7.3f %7.3f %6.2f %6.2f %6.2f %7.3f %6.2f %7.3f "
          "%6.2f %8.1f %7.1f %6.1f %9.1f\n",
          c.name, v == 0 ? "this" : "before", static_cast<long long>(n), cores, b.run, b.first,
          best_floor, best_io, best_io_first, b.run / best_floor, b.run / best_io,
          b.first / best_io_first, b.one, b.one / best_floor, b.two, b.two / b.one, peak_mib,
          arrays_mib, peak_mib - arrays_mib, 1e9 * best_sample / double(n));
    }
    std::fflush(stdout);
  }
  return 0;
}
