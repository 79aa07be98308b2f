// Signals a program at random moments, again and again, and counts what each run left: the exit
// status must tell the files (0: every file new; a signal or another failure: every file as it
// was), and no temporary, kept copy, record or staging folder may be left behind.
//
//   signal_loop SURFGEN MAKE_CASE WORK_DIR RUNS [SURFACE]   (SURFACE as make_case's, 801x801)
//   signal_loop import SURFGEN_IMPORT EXAMPLE WORK_DIR RUNS  (EXAMPLE: examples/jacksboro)
//   signal_loop case SURFGEN_CASE RASTER WORK_DIR RUNS       (RASTER: jacksboro_dem.tif)
//
// surfgen: the case is made once in WORK_DIR/case, and the pair it writes is the new one. The
// importer: EXAMPLE's raster imported with --update-config into WORK_DIR/case, whose terrain
// file and keys start from other values. surfgen-case: a case made with --force over an earlier
// one in WORK_DIR/case. A clean run gives the new files and its duration; each run then starts
// from the earlier files and gets SIGTERM, SIGINT or SIGHUP after a random delay up to 1.2 times
// a clean run's duration.
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace fs = std::filesystem;

namespace {

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void write_file(const fs::path& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

// Starts argv in dir (stdout and stderr to /dev/null).
pid_t start(const std::vector<std::string>& args, const fs::path& dir) {
  std::vector<char*> argv;
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  pid_t pid = ::fork();
  if (pid == 0) {
    int null = ::open("/dev/null", O_RDWR);
    if (null < 0 || ::chdir(dir.c_str()) != 0) ::_exit(127);
    ::dup2(null, 0);
    ::dup2(null, 1);
    ::dup2(null, 2);
    ::execv(argv[0], argv.data());
    ::_exit(127);
  }
  return pid;
}

int wait_for(pid_t pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
  }
  return status;
}

// What a loop runs: the command, where, the files it replaces (relative to dir) and where
// nothing hidden may be left (dir and its folders, and root).
struct Scenario {
  std::vector<std::string> command;
  fs::path dir;
  fs::path root;
  std::vector<std::string> files;
};

using Files = std::map<std::string, std::string>;

Files read_all(const Scenario& s) {
  Files f;
  for (const std::string& name : s.files) f[name] = read_file(s.dir / name);
  return f;
}

// Hidden entries left in root and under dir, removed after they are counted.
int remove_left(const Scenario& s) {
  int left = 0;
  std::vector<fs::path> found;
  for (const auto& e : fs::directory_iterator(s.root)) {
    if (e.path().filename().string()[0] == '.') found.push_back(e.path());
  }
  for (const auto& e : fs::recursive_directory_iterator(s.dir)) {
    if (e.path().filename().string()[0] == '.') found.push_back(e.path());
  }
  for (const fs::path& p : found) {
    std::error_code ec;
    if (fs::exists(fs::symlink_status(p, ec))) {
      ++left;
      fs::remove_all(p, ec);
    }
  }
  return left;
}

int loop(const Scenario& s, const Files& earlier, int runs, const char* what) {
  for (const auto& [name, bytes] : earlier) write_file(s.dir / name, bytes);
  const auto t0 = std::chrono::steady_clock::now();
  int status = wait_for(start(s.command, s.dir));
  const double clean_s =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    std::fprintf(stderr, "signal_loop: the clean run failed\n");
    return 2;
  }
  const Files fresh = read_all(s);
  if (fresh == earlier) {
    std::fprintf(stderr, "signal_loop: the new files are the earlier ones\n");
    return 2;
  }
  remove_left(s);
  std::printf("clean run %.3f s, %s, %d runs\n", clean_s, what, runs);

  std::mt19937_64 random(std::random_device{}());
  std::uniform_real_distribution<double> delay(0.0, 1.2 * clean_s);
  const int signals[] = {SIGTERM, SIGINT, SIGHUP};
  std::map<std::string, int> counts;
  int wrong = 0;
  for (int k = 0; k < runs; ++k) {
    for (const auto& [name, bytes] : earlier) write_file(s.dir / name, bytes);
    const int sig = signals[random() % 3];
    pid_t pid = start(s.command, s.dir);
    std::this_thread::sleep_for(std::chrono::duration<double>(delay(random)));
    // A run that has ended already is not signalled (its pid stays ours until waited for).
    siginfo_t info{};
    const bool finished_first =
        ::waitid(P_PID, pid, &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == pid;
    if (!finished_first) ::kill(pid, sig);
    status = wait_for(pid);

    const Files now = read_all(s);
    const bool is_new = now == fresh;
    const bool is_old = now == earlier;
    const int left = remove_left(s);
    std::string outcome;
    if (WIFEXITED(status)) {
      outcome = "exit " + std::to_string(WEXITSTATUS(status));
    } else if (WIFSIGNALED(status)) {
      outcome = "signal " + std::to_string(WTERMSIG(status));
    } else {
      outcome = "other";
    }
    const bool exit_ok = WIFEXITED(status) && WEXITSTATUS(status) == 0;
    const bool told_truth = exit_ok ? is_new : is_old;
    outcome += is_new ? ", new files" : is_old ? ", earlier files" : ", MIXED files";
    if (finished_first) outcome += ", ended before the signal";
    if (!told_truth) outcome += " (WRONG)";
    if (left > 0) outcome += " (LEFT FILES)";
    if (!told_truth || left > 0) ++wrong;
    ++counts[outcome];
  }
  for (const auto& [outcome, n] : counts) std::printf("%6d  %s\n", n, outcome.c_str());
  std::printf("%d of %d runs wrong\n", wrong, runs);
  return wrong == 0 ? 0 : 1;
}

// An earlier file as large as the new one, told apart by its first byte.
std::string earlier_of(std::string bytes) {
  if (!bytes.empty()) bytes[0] = bytes[0] == '!' ? '#' : '!';
  return bytes;
}

int surfgen_loop(char** argv, int argc) {
  const std::string surfgen = fs::absolute(argv[1]).string();
  const fs::path work = fs::absolute(argv[3]);
  const int runs = std::atoi(argv[4]);
  const std::string surface = argc > 5 ? argv[5] : "801x801";
  Scenario s{{surfgen}, work / "case", work, {"tecplot/rough_rot.vtk", "tecplot/rough_nrot.vtk"}};
  fs::remove_all(s.dir);
  fs::create_directories(work);
  const std::string make = std::string(argv[2]) + " " + s.dir.string() + " --surface " + surface;
  if (std::system(make.c_str()) != 0) return 2;
  fs::create_directories(s.dir / "tecplot");
  if (wait_for(start(s.command, s.dir)) != 0) return 2;
  Files earlier = read_all(s);
  for (auto& [name, bytes] : earlier) bytes = earlier_of(bytes);
  return loop(s, earlier, runs, ("surfgen, surface " + surface).c_str());
}

// preproc.cfg with the keys the importer sets at other values.
std::string with_other_keys(const std::string& text) {
  std::string out;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    std::string line = text.substr(start, end - start);
    if (line.rfind("nir ", 0) == 0) line = "nir = 2";
    if (line.rfind("njr ", 0) == 0) line = "njr = 2";
    out += line + "\n";
    start = end + 1;
  }
  return out;
}

int import_loop(char** argv) {
  const std::string importer = fs::absolute(argv[2]).string();
  const fs::path example = fs::absolute(argv[3]);
  const fs::path work = fs::absolute(argv[4]);
  const int runs = std::atoi(argv[5]);
  Scenario s{{importer, "fine", "jacksboro_dem.tif", "--update-config"},
             work / "case",
             work,
             {"topography/roug.dat", "preproc.cfg"}};
  fs::remove_all(s.dir);
  fs::create_directories(s.dir / "topography");
  for (const char* name : {"jacksboro_dem.tif", "korvel.cfg", "preproc.cfg"})
    fs::copy_file(example / name, s.dir / name);
  Files earlier;
  earlier["topography/roug.dat"] = earlier_of(read_file(example / "topography/roug.dat"));
  earlier["preproc.cfg"] = with_other_keys(read_file(example / "preproc.cfg"));
  return loop(s, earlier, runs, "surfgen-import --update-config");
}

int case_loop(char** argv) {
  const std::string maker = fs::absolute(argv[2]).string();
  const fs::path raster = fs::absolute(argv[3]);
  const fs::path work = fs::absolute(argv[4]);
  const int runs = std::atoi(argv[5]);
  Scenario s{{maker, "case", "--dem", raster.string(), "--centre", "-84.25", "36.58",
              "--half-width", "3000", "--rot", "20", "--force"},
             work,
             work,
             {"case/korvel.cfg", "case/preproc.cfg", "case/topography/roug.dat",
              "case/topography/topo.wrf"}};
  fs::remove_all(work / "case");
  fs::create_directories(work);
  if (wait_for(start(s.command, s.dir)) != 0) return 2;
  Files earlier = read_all(s);
  for (auto& [name, bytes] : earlier) bytes = earlier_of(bytes);
  return loop(s, earlier, runs, "surfgen-case --force");
}

}  // namespace

int main(int argc, char** argv) {
  if (argc >= 6 && std::strcmp(argv[1], "import") == 0) return import_loop(argv);
  if (argc >= 6 && std::strcmp(argv[1], "case") == 0) return case_loop(argv);
  if (argc < 5) {
    std::fprintf(stderr,
                 "usage: signal_loop SURFGEN MAKE_CASE WORK_DIR RUNS [SURFACE]\n"
                 "       signal_loop import SURFGEN_IMPORT EXAMPLE WORK_DIR RUNS\n"
                 "       signal_loop case SURFGEN_CASE RASTER WORK_DIR RUNS\n");
    return 2;
  }
  return surfgen_loop(argv, argc);
}
