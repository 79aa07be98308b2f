// Signals a run at random moments, again and again, and counts what each run left: the exit
// status must tell the pair (0: the new pair; a signal or another failure: the earlier pair),
// and no temporary or kept copy may be left behind.
//
//   signal_loop SURFGEN MAKE_CASE WORK_DIR RUNS [SURFACE]   (SURFACE as make_case's, 801x801)
//
// The case is made once in WORK_DIR/case; a clean run gives the new pair's bytes. Each run then
// starts from an earlier pair of the same size and gets SIGTERM, SIGINT or SIGHUP after a random
// delay up to 1.2 times a clean run's duration.
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <random>
#include <sstream>
#include <string>
#include <thread>

namespace fs = std::filesystem;

namespace {

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void write_file(const fs::path& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

// Starts surfgen in dir (stdout and stderr to /dev/null).
pid_t start(const std::string& surfgen, const fs::path& dir) {
  pid_t pid = ::fork();
  if (pid == 0) {
    int null = ::open("/dev/null", O_RDWR);
    if (null < 0 || ::chdir(dir.c_str()) != 0) ::_exit(127);
    ::dup2(null, 0);
    ::dup2(null, 1);
    ::dup2(null, 2);
    ::execl(surfgen.c_str(), surfgen.c_str(), static_cast<char*>(nullptr));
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

}  // namespace

int main(int argc, char** argv) {
  if (argc < 5) {
    std::fprintf(stderr, "usage: signal_loop SURFGEN MAKE_CASE WORK_DIR RUNS [SURFACE]\n");
    return 2;
  }
  const std::string surfgen = fs::absolute(argv[1]).string();
  const std::string make_case = argv[2];
  const fs::path work = fs::absolute(argv[3]);
  const int runs = std::atoi(argv[4]);
  const std::string surface = argc > 5 ? argv[5] : "801x801";
  const fs::path dir = work / "case";
  const fs::path tecplot = dir / "tecplot";
  fs::remove_all(dir);
  fs::create_directories(work);
  const std::string make = make_case + " " + dir.string() + " --surface " + surface;
  if (std::system(make.c_str()) != 0) return 2;
  fs::create_directories(tecplot);

  // The new pair, and how long a clean run takes.
  const auto t0 = std::chrono::steady_clock::now();
  int status = wait_for(start(surfgen, dir));
  const double clean_s =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    std::fprintf(stderr, "signal_loop: the clean run failed\n");
    return 2;
  }
  const std::string new_rot = read_file(tecplot / "rough_rot.vtk");
  const std::string new_nrot = read_file(tecplot / "rough_nrot.vtk");
  // An earlier pair as large as the new one (its kept copies take as long to remove), told
  // apart by its first byte.
  std::string old_rot = new_rot, old_nrot = new_nrot;
  old_rot[0] = '!';
  old_nrot[0] = '!';
  std::printf("clean run %.3f s, surface %s, %d runs\n", clean_s, surface.c_str(), runs);

  std::mt19937_64 random(std::random_device{}());
  std::uniform_real_distribution<double> delay(0.0, 1.2 * clean_s);
  const int signals[] = {SIGTERM, SIGINT, SIGHUP};
  std::map<std::string, int> counts;
  int wrong = 0;
  for (int k = 0; k < runs; ++k) {
    write_file(tecplot / "rough_rot.vtk", old_rot);
    write_file(tecplot / "rough_nrot.vtk", old_nrot);
    const int sig = signals[random() % 3];
    pid_t pid = start(surfgen, dir);
    std::this_thread::sleep_for(std::chrono::duration<double>(delay(random)));
    // A run that has ended already is not signalled (its pid stays ours until waited for).
    siginfo_t info{};
    const bool finished_first =
        ::waitid(P_PID, pid, &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == pid;
    if (!finished_first) ::kill(pid, sig);
    status = wait_for(pid);

    const std::string rot = read_file(tecplot / "rough_rot.vtk");
    const std::string nrot = read_file(tecplot / "rough_nrot.vtk");
    const bool is_new = rot == new_rot && nrot == new_nrot;
    const bool is_old = rot == old_rot && nrot == old_nrot;
    int left = 0;
    for (const auto& e : fs::directory_iterator(tecplot)) {
      if (e.path().filename().string().rfind(".rough_", 0) == 0) {
        ++left;
        fs::remove(e.path());
      }
    }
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
    outcome += is_new ? ", new pair" : is_old ? ", earlier pair" : ", MIXED pair";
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
