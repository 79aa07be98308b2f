// A sector set in one process against its floor: 36 cases of one site (fine terrain 2000 x 2000,
// mesoscale 601 x 601, surface 299 x 299), each turned 10 degrees from the one before and all
// sharing the terrain files by hard links, run as `surfgen s00 ... s35`. Its floor, measured in
// the same run: one single run plus 35 times the write floor of one pair (two files of the
// pair's sizes written with write(2) and renamed over the earlier pair, as a rerun must). Also
// the same 36 cases as 36 separate processes, and a check that both give the same bytes.
//
//   sectors_bench SURFGEN MAKE_CASE WORK_DIR [REPEATS]
//
// Each time is the best of REPEATS (default 5). The cases are made once in WORK_DIR/sectors.
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int kSectors = 36;

std::string sector_name(int k) {
  char name[8];
  std::snprintf(name, sizeof name, "s%02d", k);
  return name;
}

// Runs argv in cwd with stdout to /dev/null; the exit status, -1 when it did not exit.
int run(const std::vector<std::string>& argv, const fs::path& cwd) {
  std::fflush(stdout);
  const pid_t pid = fork();
  if (pid == 0) {
    if (chdir(cwd.c_str()) != 0) _exit(127);
    if (!freopen("/dev/null", "w", stdout)) _exit(127);
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    execv(args[0], args.data());
    _exit(127);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// The best time of repeats calls of step; a negative time when a call fails.
double best_of(int repeats, const std::function<bool()>& step) {
  double best = 1e30;
  for (int r = 0; r < repeats; ++r) {
    const auto t0 = Clock::now();
    if (!step()) return -1.0;
    best = std::min(best, std::chrono::duration<double>(Clock::now() - t0).count());
  }
  return best;
}

std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// The base case and 36 sectors beside it: the base's keys with rot = 10 k, its terrain linked.
bool make_sectors(const std::string& make_case, const fs::path& root) {
  const fs::path base = root / "base";
  if (fs::exists(root / sector_name(kSectors - 1) / "preproc.cfg")) return true;
  fs::remove_all(root);
  fs::create_directories(root);
  if (run({make_case, base.string(), "--fine", "2000x2000", "--meso", "602x602", "--surface",
           "300x300", "--rot", "0"},
          root) != 0) {
    return false;
  }
  const std::string preproc = read_file(base / "preproc.cfg");
  for (int k = 0; k < kSectors; ++k) {
    const fs::path s = root / sector_name(k);
    fs::create_directories(s / "topography");
    fs::create_directories(s / "tecplot");
    fs::copy_file(base / "korvel.cfg", s / "korvel.cfg");
    std::ofstream(s / "preproc.cfg") << std::regex_replace(preproc, std::regex("\nrot = [^\n]*"),
                                                           "\nrot = " + std::to_string(10 * k));
    for (const char* f : {"topography/roug.dat", "topography/topo.wrf"}) {
      fs::create_hard_link(base / f, s / f);
    }
  }
  return true;
}

// Two files of the pair's sizes written with write(2) beside the earlier pair and renamed over
// it: what a rerun in place must at least do for one pair. The earlier pair is the floor's own
// of the repeat before; with on_disk it is first flushed to the disk (outside the time), as the
// pair a sector's run replaces was written by the run before and has its blocks.
bool write_floor(const fs::path& tecplot, std::uintmax_t rot_size, std::uintmax_t nrot_size,
                 bool on_disk = false) {
  if (on_disk) {
    for (const char* name : {"floor_rot.vtk", "floor_nrot.vtk"}) {
      const int fd = ::open((tecplot / name).c_str(), O_RDONLY);
      if (fd >= 0) ::fsync(fd), ::close(fd);
    }
  }
  static const std::vector<char> buf(std::size_t{1} << 20, ' ');
  for (auto [name, size] : {std::pair{"floor_rot.vtk", rot_size}, {"floor_nrot.vtk", nrot_size}}) {
    const fs::path temp = tecplot / (std::string(".") + name);
    const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (fd < 0) return false;
    for (std::uintmax_t left = size; left > 0;) {
      const auto n = static_cast<std::size_t>(std::min<std::uintmax_t>(left, buf.size()));
      if (::write(fd, buf.data(), n) != static_cast<ssize_t>(n)) return ::close(fd), false;
      left -= n;
    }
    if (::close(fd) != 0 || ::rename(temp.c_str(), (tecplot / name).c_str()) != 0) return false;
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4) {
    std::fprintf(stderr, "usage: sectors_bench SURFGEN MAKE_CASE WORK_DIR [REPEATS]\n");
    return 2;
  }
  const std::string surfgen = fs::absolute(argv[1]).string();
  const std::string make_case = fs::absolute(argv[2]).string();
  const fs::path root = fs::absolute(argv[3]) / "sectors";
  const int repeats = argc > 4 ? std::max(1, std::atoi(argv[4])) : 5;
  if (!make_sectors(make_case, root)) {
    std::fprintf(stderr, "sectors_bench: cannot make the cases in %s\n", root.c_str());
    return 1;
  }
  std::vector<std::string> all = {surfgen};
  for (int k = 0; k < kSectors; ++k) all.push_back(sector_name(k));

  // One process for all, the pairs kept to hold against the separate runs'.
  const double together = best_of(repeats, [&] { return run(all, root) == 0; });
  std::vector<std::string> pairs;
  for (int k = 0; k < kSectors; ++k) {
    const fs::path t = root / sector_name(k) / "tecplot";
    pairs.push_back(read_file(t / "rough_rot.vtk") + read_file(t / "rough_nrot.vtk"));
  }
  const double separate = best_of(repeats, [&] {
    for (int k = 0; k < kSectors; ++k) {
      if (run({surfgen, sector_name(k)}, root) != 0) return false;
    }
    return true;
  });
  bool same = true;
  for (int k = 0; k < kSectors; ++k) {
    const fs::path t = root / sector_name(k) / "tecplot";
    same = same && pairs[std::size_t(k)] ==
                       read_file(t / "rough_rot.vtk") + read_file(t / "rough_nrot.vtk");
  }
  const double single = best_of(repeats, [&] { return run({surfgen, sector_name(0)}, root) == 0; });
  const fs::path t0 = root / sector_name(0) / "tecplot";
  const std::uintmax_t rot_size = fs::file_size(t0 / "rough_rot.vtk");
  const std::uintmax_t nrot_size = fs::file_size(t0 / "rough_nrot.vtk");
  const double pair_floor = best_of(repeats, [&] { return write_floor(t0, rot_size, nrot_size); });
  // Timed alone, each after the earlier pair went to the disk.
  double disk_floor = 1e30;
  for (int r = 0; r < repeats && disk_floor > 0; ++r) {
    write_floor(t0, rot_size, nrot_size, true);
    for (const char* name : {"floor_rot.vtk", "floor_nrot.vtk"}) {
      const int fd = ::open((t0 / name).c_str(), O_RDONLY);
      if (fd >= 0) ::fsync(fd), ::close(fd);
    }
    const auto start = Clock::now();
    if (!write_floor(t0, rot_size, nrot_size)) disk_floor = -1.0;
    disk_floor = std::min(disk_floor, std::chrono::duration<double>(Clock::now() - start).count());
  }
  fs::remove(t0 / "floor_rot.vtk");
  fs::remove(t0 / "floor_nrot.vtk");
  if (together < 0 || separate < 0 || single < 0 || pair_floor < 0 || disk_floor < 0) {
    std::fprintf(stderr, "sectors_bench: a run failed\n");
    return 1;
  }
  const double floor = single + (kSectors - 1) * pair_floor;
  std::printf("36 sectors (fine 2000 x 2000, mesoscale 601 x 601, surface 299 x 299), best of %d\n",
              repeats);
  std::printf("  one process, 36 cases     %8.3f s\n", together);
  std::printf("  one single run            %8.3f s\n", single);
  std::printf("  write floor of one pair   %8.3f s  (%.1f MB)\n", pair_floor,
              double(rot_size + nrot_size) / 1e6);
  std::printf("  floor: single + 35 pairs  %8.3f s\n", floor);
  std::printf(
      "  (the pair's floor over an earlier pair on the disk %.3f s: single + 35 of it "
      "%.3f s, one process / it %.2f)\n",
      disk_floor, single + (kSectors - 1) * disk_floor,
      together / (single + (kSectors - 1) * disk_floor));
  std::printf("  36 separate processes     %8.3f s\n", separate);
  std::printf("  one process / floor       %8.2f  (goal at most 2.0, aim 1.5)\n", together / floor);
  std::printf("  36 processes / one        %8.2f\n", separate / together);
  std::printf("  same bytes as 36 runs     %s\n", same ? "yes" : "NO");
  return same ? 0 : 1;
}
