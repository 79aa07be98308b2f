// Bad input of every kind: each row spoils a valid case directory and names the exit status,
// the last console line and the error report it must give. tecplot/ must stay as it was.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "case_runner.h"

namespace fs = std::filesystem;
using namespace surfgen::e2e;

namespace {

// The test copies this case for each row and spoils the copy. Record counts quoted in the reports
// rest on it: 14 x 12 = 168 fine records and 8 x 8 = 64 mesoscale ones.
const fs::path kBase = fs::path(SURFGEN_SOURCE_DIR) / "tests/golden/blended_rotated_ibcs1";

// Binary mode keeps NUL bytes and line ends as given, and the stream closes on return, so the file
// is complete before the program starts.
void write(const fs::path& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << bytes;
}

// Replaces every line of a keyword file that starts with "key " by line (or appends it).
void set_key(const fs::path& path, const std::string& key, const std::string& line) {
  std::string text = read_file(path), out;
  bool done = false;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    // A last line without a line end is taken up to the end of the text and gets one when it is
    // written back.
    if (end == std::string::npos) end = text.size();
    std::string l = text.substr(start, end - start);
    // The key counts at the very start of a line and with a blank after it: "nir = 14" matches
    // nir, while "nir=14" or an indented line stays as it is and the new line is appended.
    if (l.rfind(key + " ", 0) == 0) {
      // Later lines with the same key are dropped, so no old value remains beside the new one.
      if (!done) out += line + "\n";
      done = true;
    } else {
      out += l + "\n";
    }
    start = end + 1;
  }
  if (!done) out += line + "\n";
  write(path, out);
}

std::string repeat(const std::string& s, int n) {
  std::string out;
  for (int k = 0; k < n; ++k) out += s;
  return out;
}

// The first lines of roug.dat (14 x 12 records in the base case).
std::string head_lines(const fs::path& path, int lines) {
  std::string text = read_file(path);
  std::size_t pos = 0;
  for (int k = 0; k < lines && pos != std::string::npos; ++k) pos = text.find('\n', pos) + 1;
  return text.substr(0, pos);
}

// One spoiled case and what the run must give. The fields from options on have defaults, so a row
// ends where the rest is ordinary. A null report asks for an error stream with nothing in it at
// all, so a stray note fails such a row too.
struct Row {
  const char* name;
  std::function<void(const fs::path&)> spoil;
  int exit_status;        // -1: ended by signal
  const char* last_line;  // prefix of the last console line
  const char* report;     // text the error report must contain; nullptr: no report
  RunOptions options = {};
  int signal = 0;  // the signal that must end the run
  // Further checks on the case directory after the run.
  std::function<void(const fs::path&, const CaseRun&)> check = {};
  // Looked at only when the expected exit status is not 0. It is false for the row whose second
  // rename and its undo are both refused, where a mixed pair is the expected end.
  bool leaves_pair = true;     // a failed run leaves tecplot/ as it was
  const char* skip = nullptr;  // why the row cannot run in this build, or nullptr
};

// Blocks of ni records (one per line) in reverse order: the rows of a grid north row first.
void reverse_rows(const fs::path& path, int ni) {
  std::vector<std::string> lines;
  std::istringstream in(read_file(path));
  for (std::string l; std::getline(in, l);) lines.push_back(l);
  std::string out;
  // The index is unsigned, so it is tested before it is lowered: 64 lines and ni = 8 give rows 7
  // down to 0. Lines after the last full block are dropped. The order within a block stays, so x
  // still grows along a row and only the run of y is turned round.
  for (std::size_t row = lines.size() / static_cast<std::size_t>(ni); row-- > 0;) {
    for (int i = 0; i < ni; ++i)
      out += lines[row * static_cast<std::size_t>(ni) + static_cast<std::size_t>(i)] + "\n";
  }
  write(path, out);
}

// Replaces the text of the first occurrence of from in a file.
void replace_in(const fs::path& path, const std::string& from, const std::string& to) {
  std::string text = read_file(path);
  // The text must occur in the file. If it does not, find gives npos and replace throws
  // std::out_of_range, so a changed base case ends the row with an error and not in a run on
  // unspoiled input.
  text.replace(text.find(from), from.size(), to);
  write(path, text);
}

// A directory that cannot be opened counts as holding no temporary: ec takes the error and the
// loop has nothing to go through. That matters while a child is still starting. The prefix also
// matches the kept copies of earlier files, such as .rough_rot.vtk with a .kept ending.
bool has_temporary(const fs::path& tecplot) {
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(tecplot, ec)) {
    if (e.path().filename().string().rfind(".rough_", 0) == 0) return true;
  }
  return false;
}

// A pid that no longer exists.
pid_t gone_pid() {
  // The child ends at once with _exit, which leaves the stream buffers it shares a copy of
  // unwritten. It must also be waited for: until then it stays in the process table and its pid
  // still exists.
  pid_t pid = ::fork();
  if (pid == 0) ::_exit(0);
  ::waitpid(pid, nullptr, 0);
  return pid;
}

// Held by the row that runs while another process has tecplot/ locked.
int g_lock_fd = -1;
// Carries the finding from the row's while_running to its check, which are called separately and
// share no other object.
bool g_waited_for_lock = false;

RunOptions big_write_then(int sig) {
  RunOptions o;
  // The signal number is captured by value because the function is called long after
  // big_write_then has returned.
  o.while_running = [sig](pid_t pid) {
    // The case directory is the child's working directory.
    const fs::path tecplot = fs::path("/proc") / std::to_string(pid) / "cwd" / "tecplot";
    // The appearance of a temporary marks the start of the writes, and the signal is sent then.
    // After 20000 waits of 1 ms, some 20 seconds, it is sent in any case, so a run that makes no
    // temporary does not hold up the test.
    for (int k = 0; k < 20000 && !has_temporary(tecplot); ++k) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ::kill(pid, sig);
  };
  return o;
}

RunOptions stdout_to(StdoutTo where) {
  RunOptions o;
  o.stdout_to = where;
  return o;
}

// For rows whose input has no end or no writer, such as /dev/zero or a FIFO, where a program that
// did not turn the file away would go on until the limit.
RunOptions bounded(int seconds) {
  RunOptions o;
  o.timeout_s = seconds;
  return o;
}

// A surface grid whose turned positions, or whose sums with the centre, pass the largest float
// (3.4e38) at rot = 45.
std::function<void(const fs::path&)> beyond_single_precision(int ibcs, const std::string& centre) {
  // With the centre at 3e38, a surface corner at (3e37, 3e37) lies 4.24e37 from the origin, and a
  // turn of 45 degrees brings that onto one axis: 3e38 + 4.24e37 = 3.42e38 is past the largest
  // float, about 3.403e38. Unturned, 3.3e38 would still fit. Both arguments are captured by value,
  // since the row table keeps the function after this call.
  return [ibcs, centre](const fs::path& d) {
    set_key(d / "korvel.cfg", "nig", "nig = 9");
    set_key(d / "korvel.cfg", "njg", "njg = 9");
    set_key(d / "korvel.cfg", "ibcs", "ibcs = " + std::to_string(ibcs));
    set_key(d / "preproc.cfg", "npassfilter", "npassfilter = 1");
    for (const char* k : {"cofx", "cofy"})
      set_key(d / "preproc.cfg", k, std::string(k) + " = 1e37");
    for (const char* k : {"xmin", "ymin"})
      set_key(d / "preproc.cfg", k, std::string(k) + " = -3e37");
    for (const char* k : {"xmax", "ymax"})
      set_key(d / "preproc.cfg", k, std::string(k) + " = 3e37");
    set_key(d / "preproc.cfg", "rot", "rot = 45");
    set_key(d / "preproc.cfg", "xcentre", "xcentre = " + centre);
    set_key(d / "preproc.cfg", "ycentre", "ycentre = 0");
    // Both terrain grids 6 x 6 nodes around the centre, 2e37 wide.
    set_key(d / "preproc.cfg", "nir", "nir = 6");
    set_key(d / "preproc.cfg", "njr", "njr = 6");
    // The mesoscale file has (nim-1) x (njm-1) records, so 7 here means the same six nodes as nir
    // = 6.
    set_key(d / "preproc.cfg", "nim", "nim = 7");
    set_key(d / "preproc.cfg", "njm", "njm = 7");
    const double c = std::stod(centre);
    std::string records;
    for (int j = 0; j < 6; ++j) {
      for (int i = 0; i < 6; ++i) {
        char line[80];
        // For c = 3e38, x runs from 2.9e38 to 3.1e38, so the terrain itself fits a float and the
        // reader accepts it; the failure is left to the surface positions. Nine significant digits
        // are enough to tell any two floats apart.
        std::snprintf(line, sizeof line, "%.9g %.9g %d\n", c - 1e37 + 4e36 * i, -1e37 + 4e36 * j,
                      100 + i + j);
        records += line;
      }
    }
    write(d / "topography/roug.dat", records);
    write(d / "topography/topo.wrf", records);
  };
}

// A fine node near the centre without data, as an importer writes nodata.
void missing_fine_node(const fs::path& d) {
  // As a finite number, -999.0 passes the reader. Whether it counts as a height is settled later
  // in the run, which ends with status 0 and a note.
  replace_in(d / "topography/roug.dat", "205.16", "-999.0");
}

// Faults injected into the run (see fault_shim.cpp), on threads threads (empty: the default).
RunOptions faults(const std::string& words, const std::string& threads = {}) {
  RunOptions o;
  o.threads = threads;
  // getenv gives null for an unset name, and a std::string must not be built from null. Options
  // already set are kept and the extra one goes after them. The row table calls this function
  // while it is being built, so the environment at program start is the one that counts.
  const char* asan = std::getenv("ASAN_OPTIONS");
  o.env = {{"LD_PRELOAD", SURFGEN_FAULT_SHIM},
           {"SURFGEN_FAULTS", words},
           // The sanitizers' runtime then comes after the injected library: that is intended.
           {"ASAN_OPTIONS", std::string(asan ? asan : "") + ":verify_asan_link_order=0"}};
  return o;
}

std::vector<std::string> tecplot_entries(const fs::path& d) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(d / "tecplot")) {
    if (e.path().filename() != ".keep") names.push_back(e.path().filename());  // the case's own
  }
  // A directory is listed in no set order. Sorting lets callers compare whole lists and rely on a
  // name with a leading dot coming before the rough_ files.
  std::sort(names.begin(), names.end());
  return names;
}

// Both files are the new ones and nothing else is left in tecplot/.
void expect_new_pair(const fs::path& d, const CaseRun& = {}) {
  // The list shows that no temporary or kept copy is left, and the first bytes show that each file
  // is new, since the earlier pair begins with the word "earlier". The second parameter lets the
  // function serve as a row's check; its default is for direct calls.
  EXPECT_EQ(tecplot_entries(d), (std::vector<std::string>{"rough_nrot.vtk", "rough_rot.vtk"}));
  for (const char* name : {"tecplot/rough_rot.vtk", "tecplot/rough_nrot.vtk"})
    EXPECT_EQ(read_file(d / name).rfind("# vtk DataFile", 0), 0u) << name;
}

// The same case run again in a copy of d, with options.
CaseRun run_again(const fs::path& d, const RunOptions& options, ScratchDir& scratch) {
  // The copy includes the outputs already in d. The scratch directory belongs to the caller, who
  // can then look at the copied case after the run. Each call needs a fresh one, because the copy
  // fails on files that are already there.
  const fs::path copy = scratch.path() / "case";
  fs::copy(d, copy, fs::copy_options::recursive);
  return run_in(SURFGEN_BINARY, copy, options);
}

// The next run in the case, stopped at a key it cannot find, has put the earlier pair back
// (or, without one, removed the new files) and left nothing else.
void put_back_by_next_run(const fs::path& d, bool earlier) {
  const std::string korvel = read_file(d / "korvel.cfg");
  write(d / "korvel.cfg", "! no grid size\n");
  CaseRun next = run_in(SURFGEN_BINARY, d, RunOptions{});
  write(d / "korvel.cfg", korvel);
  EXPECT_EQ(next.exit_status, 1) << next.err;
  if (!earlier) {
    EXPECT_TRUE(tecplot_entries(d).empty());
    return;
  }
  EXPECT_EQ(tecplot_entries(d), (std::vector<std::string>{"rough_nrot.vtk", "rough_rot.vtk"}));
  EXPECT_EQ(read_file(d / "tecplot/rough_rot.vtk"), "earlier turned surface\n");
  EXPECT_EQ(read_file(d / "tecplot/rough_nrot.vtk"), "earlier surface\n");
}

void expect_put_back_by_next_run(const fs::path& d, const CaseRun& = {}) {
  put_back_by_next_run(d, true);
}

void expect_cleared_by_next_run(const fs::path& d, const CaseRun& = {}) {
  put_back_by_next_run(d, false);
}

// The test puts an earlier pair into tecplot/ before it calls spoil, so rows that want none have
// to take it away here.
void without_earlier_pair(const fs::path& d) {
  fs::remove(d / "tecplot/rough_rot.vtk");
  fs::remove(d / "tecplot/rough_nrot.vtk");
}

void larger_surface(const fs::path& d) {
  set_key(d / "korvel.cfg", "nig", "nig = 200");
  set_key(d / "korvel.cfg", "njg", "njg = 200");
}

// A surface of 199 x 199 nodes on a fine grid of 1100 x 1000 nodes over the base case's
// extent: every phase that shares its work does so at this size (the reader in chunks, the
// grid-shape check by parts from 2^20 nodes, sampling and writing in blocks).
void every_phase_shared(const fs::path& d) {
  larger_surface(d);
  constexpr int ni = 1100, nj = 1000;
  set_key(d / "preproc.cfg", "nir", "nir = " + std::to_string(ni));
  set_key(d / "preproc.cfg", "njr", "njr = " + std::to_string(nj));
  std::string text;
  text.reserve(std::size_t{ni} * nj * 32);
  char line[96];
  for (int j = 0; j < nj; ++j) {
    for (int i = 0; i < ni; ++i) {
      const int n = std::snprintf(line, sizeof line, "%.2f %.2f %.3f\n", 351300.0 + 1.5 * i,
                                  4124206.0 + 1.7 * j, 140.0 + 0.01 * i + 0.02 * j + (i * j) % 7);
      text.append(line, static_cast<std::size_t>(n));
    }
  }
  write(d / "topography/roug.dat", text);
}

// The same bytes on stdout and in tecplot/ as a run of the same case on one thread.
void same_as_one_thread(const fs::path& d, const CaseRun& run) {
  ScratchDir again;
  RunOptions one;
  one.threads = "1";
  CaseRun ref = run_again(d, one, again);
  EXPECT_EQ(ref.exit_status, 0);
  EXPECT_EQ(run.out, ref.out);
  EXPECT_TRUE(run.tecplot_after == ref.tecplot_after) << "not the bytes of one thread";
  expect_new_pair(d);
}

// Written when the lock note arrived, in seconds after the run started.
double g_note_after_s = -1;

RunOptions lock_held_then_freed() {
  RunOptions o;
  // The lock is freed when the note is seen or after about 8 seconds without it, so a missing note
  // gives a failed check and not a run that waits on. g_note_after_s then still holds -1.
  o.while_running = [](pid_t pid) {
    const auto start = std::chrono::steady_clock::now();
    while (std::chrono::steady_clock::now() - start < std::chrono::seconds(8)) {
      // The case directory is the child's working directory, once it is started.
      std::error_code ec;
      // For a case directory .../case the error stream is looked for in .../case.stderr beside it.
      // Until the child has changed into its directory the link names another place, so an early
      // pass may find nothing and the next one comes 20 ms later.
      const fs::path work = fs::read_symlink(fs::path("/proc") / std::to_string(pid) / "cwd", ec);
      const fs::path err = work.parent_path() / (work.filename().string() + ".stderr");
      if (read_file(err).find("waiting for the lock") != std::string::npos) {
        g_note_after_s =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ::close(g_lock_fd);  // lets the run go on
  };
  return o;
}

#if defined(__SANITIZE_ADDRESS__)
// AddressSanitizer reserves far more address space at start than the row's limit of 1 GiB, so the
// program would end before it reached its own allocation. The row is skipped with this text.
const char* const kNoAddressLimit = "an address-space limit cannot hold the sanitizer's shadow";
#else
// A null reason means that the row is not skipped.
const char* const kNoAddressLimit = nullptr;
#endif

const Row kRows[] = {
    {"korvel_absent", [](const fs::path& d) { fs::remove(d / "korvel.cfg"); }, 1,
     " Error parsing 'nig'! Aborting",
     "korvel.cfg: the file was absent and has been created empty"},
    {"preproc_absent", [](const fs::path& d) { fs::remove(d / "preproc.cfg"); }, 2, "----------",
     "preproc.cfg"},
    {"korvel_empty", [](const fs::path& d) { write(d / "korvel.cfg", ""); }, 1,
     " Error parsing 'nig'! Aborting", nullptr},
    {"preproc_empty", [](const fs::path& d) { write(d / "preproc.cfg", ""); }, 1,
     " Error parsing 'nim'! Aborting", nullptr},
    {"korvel_binary_garbage",
     [](const fs::path& d) {
       std::string g;
       for (int k = 0; k < 4096; ++k) g.push_back(static_cast<char>((k * 131 + 7) % 256));
       write(d / "korvel.cfg", g);
     },
     1, " Error parsing 'nig'! Aborting", nullptr},
    {"preproc_binary_garbage",
     [](const fs::path& d) {
       std::string g;
       for (int k = 0; k < 4096; ++k) g.push_back(static_cast<char>((k * 197 + 11) % 256));
       write(d / "preproc.cfg", g);
     },
     1, " Error parsing 'nim'! Aborting", nullptr},
    {"korvel_nul_bytes",
     [](const fs::path& d) {
       write(d / "korvel.cfg", std::string(500, '\0') + "\n" + read_file(d / "korvel.cfg"));
     },
     0, " -----------------------------Done", nullptr},
    {"preproc_nul_bytes",
     [](const fs::path& d) {
       write(d / "preproc.cfg", std::string(300, '\0') + "\n" + read_file(d / "preproc.cfg"));
     },
     0, " -----------------------------Done", nullptr},
    {"nul_after_number",
     [](const fs::path& d) { set_key(d / "preproc.cfg", "nir", std::string("nir = 14\0x", 10)); },
     2, "----------", "nir"},
    {"line_of_10000_characters",
     [](const fs::path& d) {
       set_key(d / "preproc.cfg", "nir", std::string(10000, ' ') + "nir = 14");
     },
     1, " Error parsing 'nir'! Aborting", nullptr},
    {"korvel_line_of_10000_characters",
     [](const fs::path& d) {
       set_key(d / "korvel.cfg", "njg", std::string(9990, '#') + " njg = 13");
     },
     1, " Error parsing 'njg'! Aborting", nullptr},
    {"preproc_key_after_line_100",
     [](const fs::path& d) {
       set_key(d / "preproc.cfg", "rot", "! the direction follows");
       write(d / "preproc.cfg", read_file(d / "preproc.cfg") + repeat("\n", 100) + "rot = 30\n");
     },
     1, " Error parsing 'rot'! Aborting", nullptr},
    {"key_after_line_100",
     [](const fs::path& d) {
       set_key(d / "korvel.cfg", "ibcs", "! the terrain mode follows");
       write(d / "korvel.cfg",
             read_file(d / "korvel.cfg") + repeat("! filler\n", 100) + "ibcs = 1\n");
     },
     1, " Error parsing 'ibcs'! Aborting", nullptr},
    {"number_with_letter", [](const fs::path& d) { set_key(d / "korvel.cfg", "nig", "nig = 17m"); },
     2, "----------", "17m"},
    {"number_after_word",
     [](const fs::path& d) { set_key(d / "korvel.cfg", "nig", "nig = size 17"); }, 2, "----------",
     "nig"},
    {"number_missing", [](const fs::path& d) { set_key(d / "korvel.cfg", "nig", "nig ="); }, 2,
     "----------", "nig"},
    {"lone_sign", [](const fs::path& d) { set_key(d / "korvel.cfg", "nig", "nig = - 17"); }, 2,
     "----------", "nig"},
    {"lone_point", [](const fs::path& d) { set_key(d / "korvel.cfg", "nig", "nig = ."); }, 2,
     "----------", "nig"},
    {"two_points", [](const fs::path& d) { set_key(d / "korvel.cfg", "nig", "nig = 1.5.3"); }, 2,
     "----------", "nig"},
    {"parenthesis_after_number",
     [](const fs::path& d) { set_key(d / "korvel.cfg", "nig", "nig = (17)"); }, 2, "----------",
     "nig"},
    {"exponent_first", [](const fs::path& d) { set_key(d / "korvel.cfg", "nig", "nig = e5"); }, 2,
     "----------", "nig"},
    {"exponent_without_digits",
     [](const fs::path& d) { set_key(d / "preproc.cfg", "rot", "rot = 30e"); }, 2, "----------",
     "rot"},
    {"number_1e39", [](const fs::path& d) { set_key(d / "preproc.cfg", "cofx", "cofx = 1e39"); }, 2,
     "----------", "cofx"},
    {"nig_3e9", [](const fs::path& d) { set_key(d / "korvel.cfg", "nig", "nig = 3e9"); }, 1,
     " Invalid ", nullptr},
    {"nig_1", [](const fs::path& d) { set_key(d / "korvel.cfg", "nig", "nig = 1"); }, 1,
     " Invalid ", nullptr},
    {"njg_negative", [](const fs::path& d) { set_key(d / "korvel.cfg", "njg", "njg = -5"); }, 1,
     " Invalid ", nullptr},
    {"nir_0", [](const fs::path& d) { set_key(d / "preproc.cfg", "nir", "nir = 0"); }, 1,
     " Invalid ", nullptr},
    {"nir_1", [](const fs::path& d) { set_key(d / "preproc.cfg", "nir", "nir = 1"); }, 1,
     " Invalid ", nullptr},
    {"njr_negative", [](const fs::path& d) { set_key(d / "preproc.cfg", "njr", "njr = -3"); }, 1,
     " Invalid ", nullptr},
    {"nim_2", [](const fs::path& d) { set_key(d / "preproc.cfg", "nim", "nim = 2"); }, 1,
     " Invalid ", nullptr},
    // 1.6e19 bytes: more than any machine can address.
    {"allocation_refused",
     [](const fs::path& d) {
       set_key(d / "preproc.cfg", "nir", "nir = 2000000000");
       set_key(d / "preproc.cfg", "njr", "njr = 2000000000");
     },
     1, " ", "Allocation would exceed memory limit"},
    {"cofx_zero", [](const fs::path& d) { set_key(d / "preproc.cfg", "cofx", "cofx = 0"); }, 1,
     " Invalid ", nullptr},
    {"cofy_negative", [](const fs::path& d) { set_key(d / "preproc.cfg", "cofy", "cofy = -40"); },
     1, " Invalid ", nullptr},
    {"origin_outside_x", [](const fs::path& d) { set_key(d / "preproc.cfg", "xmin", "xmin = 10"); },
     1, " Invalid ", nullptr},
    {"bounds_equal_y", [](const fs::path& d) { set_key(d / "preproc.cfg", "ymin", "ymin = 600"); },
     1, " Invalid ", nullptr},
    {"upper_zone_too_short",
     [](const fs::path& d) {
       set_key(d / "preproc.cfg", "xmin", "xmin = -400");
       set_key(d / "preproc.cfg", "xmax", "xmax = 70");
     },
     1, " Invalid ", nullptr},
    {"lower_zone_too_long",
     [](const fs::path& d) { set_key(d / "preproc.cfg", "ymin", "ymin = -1.0e9"); }, 1, " Invalid ",
     nullptr},
    {"roug_missing", [](const fs::path& d) { fs::remove(d / "topography/roug.dat"); }, 2,
     " ... reading topography grid file",
     "roug.dat:1: node record 1 of 168: unexpected end of file (the file was absent and has been "
     "created empty)"},
    {"roug_empty", [](const fs::path& d) { write(d / "topography/roug.dat", ""); }, 2,
     " ... reading topography grid file", "roug.dat"},
    {"roug_truncated",
     [](const fs::path& d) {
       write(d / "topography/roug.dat", head_lines(d / "topography/roug.dat", 100));
     },
     2, " ... reading topography grid file", "roug.dat"},
    {"roug_letter",
     [](const fs::path& d) {
       write(d / "topography/roug.dat",
             "351000.0 4124000.0 1x5.0\n" + read_file(d / "topography/roug.dat"));
     },
     2, " ... reading topography grid file", "roug.dat"},
    {"roug_repeat_count",
     [](const fs::path& d) {
       write(d / "topography/roug.dat", "3*1.0\n" + read_file(d / "topography/roug.dat"));
     },
     2, " ... reading topography grid file", "roug.dat"},
    {"roug_null_value",
     [](const fs::path& d) {
       write(d / "topography/roug.dat",
             "351000.0,,4124000.0,1.0\n" + read_file(d / "topography/roug.dat"));
     },
     2, " ... reading topography grid file", "roug.dat"},
    {"roug_slash",
     [](const fs::path& d) {
       write(d / "topography/roug.dat",
             "351000.0 4124000.0 /\n" + read_file(d / "topography/roug.dat"));
     },
     2, " ... reading topography grid file", "roug.dat"},
    {"topo_truncated",
     [](const fs::path& d) {
       write(d / "topography/topo.wrf", head_lines(d / "topography/topo.wrf", 10));
     },
     2, " ... reading mesoscale topography file", "topo.wrf"},
    {"topography_missing", [](const fs::path& d) { fs::remove_all(d / "topography"); }, 2, " ",
     "roug.dat"},
    {"tecplot_missing", [](const fs::path& d) { fs::remove_all(d / "tecplot"); }, 2,
     " ... reading mesoscale topography file", "tecplot"},
    // Inputs that are not regular files: a prompt report, no wait for a writer or an end.
    {"roug_fifo",
     [](const fs::path& d) {
       fs::remove(d / "topography/roug.dat");
       ::mkfifo((d / "topography/roug.dat").c_str(), 0644);
     },
     2, " ycentrem", "topography/roug.dat: cannot open: not a regular file", bounded(10)},
    {"korvel_dev_zero",
     [](const fs::path& d) {
       fs::remove(d / "korvel.cfg");
       fs::create_symlink("/dev/zero", d / "korvel.cfg");
     },
     2, "----------", "korvel.cfg: cannot open: not a regular file", bounded(10)},
    {"roug_nul_filled",
     [](const fs::path& d) { write(d / "topography/roug.dat", std::string(1 << 20, '\0')); }, 2,
     " ... reading topography grid file", "roug.dat:1: node record 1 of 168: field too long",
     bounded(10)},
    {"topo_north_row_first", [](const fs::path& d) { reverse_rows(d / "topography/topo.wrf", 8); },
     2, " ... reading mesoscale topography file", "topography/topo.wrf: node (8, 8) at"},
    {"roug_nan", [](const fs::path& d) { replace_in(d / "topography/roug.dat", "146.45", "NaN"); },
     2, " ... reading topography grid file", "'NaN' is not a finite number"},
    {"topo_infinity",
     [](const fs::path& d) { replace_in(d / "topography/topo.wrf", "132.40", "-Infinity"); }, 2,
     " ... reading mesoscale topography file",
     "topo.wrf:1: node record 1 of 64: '-Infinity' is not a finite number"},
    {"roug_1e39",
     [](const fs::path& d) { replace_in(d / "topography/roug.dat", "4124206.0", "1e39"); }, 2,
     " ... reading topography grid file", "'1e39' is too large for a single-precision real"},
    // Positions beyond single precision: rejected before sampling, with nothing written.
    {"centre_3e38_turned_past_the_limit", beyond_single_precision(1, "3e38"), 1,
     " Invalid run parameters: grid node not finite", nullptr},
    {"centre_3e38_fine_only", beyond_single_precision(0, "3e38"), 1,
     " Invalid run parameters: grid node not finite", nullptr},
    {"centre_3e38_flat", beyond_single_precision(2, "3e38"), 1,
     " Invalid run parameters: grid node not finite", nullptr},
    {"centre_minus_3e38", beyond_single_precision(1, "-3e38"), 1,
     " Invalid run parameters: grid node not finite", nullptr},
    // Notes: after a finished run only, one line each.
    {"missing_terrain_note",
     missing_fine_node,
     0,
     " -----------------------------Done",
     "surfgen: note: ",
     {},
     0,
     [](const fs::path&, const CaseRun& run) {
       EXPECT_EQ(run.err.rfind("surfgen: note: ", 0), 0u);
       EXPECT_NE(run.err.find("missing height"), std::string::npos);
       EXPECT_EQ(run.err.find('\n'), run.err.size() - 1) << "one note";
     }},
    {"no_note_after_a_failure",
     [](const fs::path& d) {
       missing_fine_node(d);
       fs::remove_all(d / "tecplot");
     },
     2,
     " ... reading mesoscale topography file",
     "tecplot: cannot open",
     {},
     0,
     [](const fs::path&, const CaseRun& run) {
       EXPECT_EQ(run.err.find("note"), std::string::npos) << run.err;
     }},
    // The output pair: replaced together or not at all.
    {"nrot_target_a_directory",
     [](const fs::path& d) {
       fs::remove(d / "tecplot/rough_nrot.vtk");
       fs::create_directory(d / "tecplot/rough_nrot.vtk");
     },
     2,
     " ... reading mesoscale topography file",
     "tecplot/rough_nrot.vtk: cannot replace: Is a directory",
     {},
     0,
     [](const fs::path& d, const CaseRun&) { EXPECT_FALSE(has_temporary(d / "tecplot")); }},
    {"symlink_at_old_temporary_name", [](const fs::path& d) { write(d / "victim", "victim\n"); }, 0,
     " -----------------------------Done", nullptr,
     RunOptions{60,
                StdoutTo::file,
                [] {
                  const std::string pid = std::to_string(::getpid());
                  ::symlink("../victim",
                            (".rough_rot.vtk." + pid + ".tmp").insert(0, "tecplot/").c_str());
                  ::symlink("../victim",
                            (".rough_nrot.vtk." + pid + ".tmp").insert(0, "tecplot/").c_str());
                },
                {},
                {},
                {}},
     0, [](const fs::path& d, const CaseRun&) { EXPECT_EQ(read_file(d / "victim"), "victim\n"); }},
    {"sigterm_during_write",
     [](const fs::path& d) {
       set_key(d / "korvel.cfg", "nig", "nig = 1000");
       set_key(d / "korvel.cfg", "njg", "njg = 1000");
     },
     -1, "", nullptr, big_write_then(SIGTERM), SIGTERM,
     [](const fs::path& d, const CaseRun&) { EXPECT_FALSE(has_temporary(d / "tecplot")); }},
    {"stale_temporaries_removed",
     [](const fs::path& d) {
       const std::string pid = std::to_string(gone_pid());
       write(d / ("tecplot/.rough_rot.vtk." + pid + ".tmp"), "left by a killed run");
       write(d / ("tecplot/.rough_nrot.vtk." + pid + ".Q7xk2P.tmp"), "left by a killed run");
     },
     0,
     " -----------------------------Done",
     nullptr,
     {},
     0,
     [](const fs::path& d, const CaseRun&) { EXPECT_FALSE(has_temporary(d / "tecplot")); }},
    {"second_run_waits_for_the_lock",
     [](const fs::path& d) {
       g_lock_fd = ::open((d / "tecplot").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
       ::flock(g_lock_fd, LOCK_EX);
     },
     0, " -----------------------------Done", nullptr,
     RunOptions{60,
                StdoutTo::file,
                {},
                [](pid_t pid) {
                  std::this_thread::sleep_for(std::chrono::milliseconds(300));
                  g_waited_for_lock = ::waitpid(pid, nullptr, WNOHANG) == 0;
                  ::close(g_lock_fd);  // lets the run go on
                },
                {},
                {}},
     0, [](const fs::path&, const CaseRun&) { EXPECT_TRUE(g_waited_for_lock); }},
    {"file_size_limit",
     [](const fs::path& d) {
       set_key(d / "korvel.cfg", "nig", "nig = 200");
       set_key(d / "korvel.cfg", "njg", "njg = 200");
     },
     2, " ... reading mesoscale topography file",
     "tecplot/rough_rot.vtk: write failed: File too large",
     RunOptions{60,
                StdoutTo::file,
                [] {
                  rlimit limit{1 << 20, 1 << 20};  // a 1 MiB file-size limit
                  ::setrlimit(RLIMIT_FSIZE, &limit);
                },
                {},
                {},
                {}},
     0, [](const fs::path& d, const CaseRun&) { EXPECT_FALSE(has_temporary(d / "tecplot")); }},
    // Signals at each step of the commit: exit 0 means the new pair, any other ending the
    // earlier one, and nothing is left behind.
    {"sigterm_after_first_rename", [](const fs::path&) {}, 0, " -----------------------------Done",
     nullptr, faults("term_after_rename=1"), 0, expect_new_pair},
    {"sigterm_after_second_rename", [](const fs::path&) {}, 0,
     " -----------------------------Done", nullptr, faults("term_after_rename=2"), 0,
     expect_new_pair},
    {"sigterm_while_kept_copies_go", [](const fs::path&) {}, 0,
     " -----------------------------Done", nullptr, faults("term_at_kept_unlink"), 0,
     expect_new_pair},
    {"sigterm_before_the_commit", [](const fs::path&) {}, -1, "", nullptr,
     faults("term_after_link"), SIGTERM,
     [](const fs::path& d, const CaseRun&) { EXPECT_FALSE(has_temporary(d / "tecplot")); }},
    // Threads the system refuses: the run goes on with fewer, to the same bytes.
    {"third_thread_refused", every_phase_shared, 0, " -----------------------------Done",
     nullptr, faults("refuse_thread_from=3", "16"), 0, same_as_one_thread},
    {"no_thread_at_all", every_phase_shared, 0, " -----------------------------Done", nullptr,
     faults("refuse_thread_from=1", "16"), 0, same_as_one_thread},
    // 4.8 GB of surface arrays under a 1 GiB address-space limit.
    {"memory_limit_below_the_arrays",
     [](const fs::path& d) {
       set_key(d / "korvel.cfg", "nig", "nig = 20001");
       set_key(d / "korvel.cfg", "njg", "njg = 20001");
     },
     1, " ", "Allocation would exceed memory limit",
     RunOptions{60,
                StdoutTo::file,
                [] {
                  rlimit limit{1UL << 30, 1UL << 30};
                  ::setrlimit(RLIMIT_AS, &limit);
                },
                {},
                {},
                {}},
     0, {}, true, kNoAddressLimit},
    // A file system without hard links: the earlier file is kept by a rename, run after run.
    {"no_hard_links", [](const fs::path&) {}, 0, " -----------------------------Done", nullptr,
     faults("refuse_link"), 0,
     [](const fs::path& d, const CaseRun& run) {
       expect_new_pair(d);
       ScratchDir again;
       CaseRun second = run_again(d, faults("refuse_link"), again);
       EXPECT_EQ(second.exit_status, 0) << second.err;
       EXPECT_TRUE(second.tecplot_after == run.tecplot_after);
       expect_new_pair(again.path() / "case");
     }},
    // The second rename and its undo refused: the report tells the mixed pair, and the next
    // run puts the earlier pair back from the record the commit left before it runs.
    {"second_rename_and_undo_refused", [](const fs::path&) {}, 2, " ... reading mesoscale",
     "surfgen: tecplot/rough_nrot.vtk: cannot replace: Permission denied; putting back the "
     "earlier tecplot/rough_rot.vtk failed too: Permission denied. The files are mixed: "
     "tecplot/rough_rot.vtk new; tecplot/rough_nrot.vtk as they were; the earlier files are "
     "kept (rough_rot.vtk as tecplot/.rough_rot.vtk.",
     faults("refuse_rename_from=2"), 0,
     [](const fs::path& d, const CaseRun&) {
       std::vector<std::string> names = tecplot_entries(d);
       ASSERT_EQ(names.size(), 4u);
       const fs::path kept = d / "tecplot" / names[0];
       EXPECT_EQ(kept.extension(), ".kept");
       EXPECT_EQ(fs::path(names[1]).extension(), ".rec");
       EXPECT_EQ(read_file(kept), "earlier turned surface\n");
       EXPECT_EQ(read_file(d / "tecplot/rough_nrot.vtk"), "earlier surface\n");
       expect_put_back_by_next_run(d);
     },
     false},
    // SIGKILL before, between and after the renames: the next run puts the earlier pair back
    // before it reads anything.
    {"sigkill_before_the_first_rename", [](const fs::path&) {}, -1, "", nullptr,
     faults("kill_after_rename=0"), SIGKILL, expect_put_back_by_next_run, false},
    {"sigkill_between_the_renames", [](const fs::path&) {}, -1, "", nullptr,
     faults("kill_after_rename=1"), SIGKILL, expect_put_back_by_next_run, false},
    {"sigkill_after_both_renames", [](const fs::path&) {}, -1, "", nullptr,
     faults("kill_after_rename=2"), SIGKILL, expect_put_back_by_next_run, false},
    {"sigkill_between_the_renames_without_earlier_pair", without_earlier_pair, -1, "", nullptr,
     faults("kill_after_rename=1"), SIGKILL, expect_cleared_by_next_run, false},
    // A run that puts a killed one's pair back says so in a note, then makes its own.
    {"next_run_notes_the_pair_put_back",
     [](const fs::path& d) {
       CaseRun killed = run_in(SURFGEN_BINARY, d, faults("kill_after_rename=1"));
       ASSERT_EQ(killed.signal, SIGKILL);
     },
     0, " -----------------------------Done", "surfgen: note: put back the files process ", {},
     0,
     [](const fs::path& d, const CaseRun& run) {
       EXPECT_NE(run.err.find(" was replacing when it was cut off: tecplot/rough_rot.vtk, "
                              "tecplot/rough_nrot.vtk\n"),
                 std::string::npos)
           << run.err;
       expect_new_pair(d);
     }},
    // No hard links, and the first rename over a target refused: the earlier file, moved to
    // its kept name, goes back.
    {"no_hard_links_and_first_rename_refused", [](const fs::path&) {}, 2,
     " ... reading mesoscale", "surfgen: tecplot/rough_rot.vtk: cannot replace: Permission denied",
     faults("refuse_link,refuse_rename=1")},
    // A signal just after a pending file is made, before it is tracked, waits for the tracking.
    {"sigterm_as_a_pending_file_is_made", [](const fs::path&) {}, -1, "", nullptr,
     faults("term_at_open=1"), SIGTERM,
     [](const fs::path& d, const CaseRun&) {
       EXPECT_EQ(tecplot_entries(d), (std::vector<std::string>{"rough_nrot.vtk", "rough_rot.vtk"}));
     }},
    // The closing line: a signal then is dropped (the commit is done); a stdout that cannot take
    // it puts the earlier pair back, exit 2.
    {"sigterm_at_the_closing_line", [](const fs::path&) {}, 0, " -----------------------------Done",
     nullptr, faults("term_at_stdout=Done"), 0, expect_new_pair},
    {"stdout_refuses_the_closing_line", [](const fs::path&) {}, 2, "",
     "surfgen: standard output: write failed: No space left on device\n",
     faults("refuse_stdout=Done"), 0,
     [](const fs::path& d, const CaseRun& run) {
       EXPECT_EQ(run.err, "surfgen: standard output: write failed: No space left on device\n");
       EXPECT_EQ(tecplot_entries(d), (std::vector<std::string>{"rough_nrot.vtk", "rough_rot.vtk"}));
     }},
    {"lock_held_by_another_process",
     [](const fs::path& d) {
       g_lock_fd = ::open((d / "tecplot").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
       ::flock(g_lock_fd, LOCK_EX);
     },
     0, " -----------------------------Done",
     "surfgen: note: waiting for the lock on tecplot held by process ", lock_held_then_freed(), 0,
     [](const fs::path& d, const CaseRun& run) {
       EXPECT_EQ(run.err, "surfgen: note: waiting for the lock on tecplot held by process " +
                              std::to_string(::getpid()) + "\n");
       EXPECT_GT(g_note_after_s, 1.5);
       EXPECT_LT(g_note_after_s, 5.0);
       expect_new_pair(d);
     }},
    // A replaced file keeps its permission bits, but not setuid, setgid or sticky.
    {"setuid_earlier_file",
     [](const fs::path& d) {
       ::chmod((d / "tecplot/rough_rot.vtk").c_str(), 04755);
       ::chmod((d / "tecplot/rough_nrot.vtk").c_str(), 03750);
     },
     0, " -----------------------------Done", nullptr, {}, 0,
     [](const fs::path& d, const CaseRun&) {
       struct stat rot {}, nrot {};
       ASSERT_EQ(::stat((d / "tecplot/rough_rot.vtk").c_str(), &rot), 0);
       ASSERT_EQ(::stat((d / "tecplot/rough_nrot.vtk").c_str(), &nrot), 0);
       EXPECT_EQ(rot.st_mode & 07777, 0755u);
       EXPECT_EQ(nrot.st_mode & 07777, 0750u);
     }},
    // The console.
    {"stdout_full_device", [](const fs::path&) {}, 2, "",
     "standard output: write failed: No space left on device", stdout_to(StdoutTo::full_device)},
    {"stdout_reader_gone", [](const fs::path&) {}, 2, "",
     "standard output: write failed: Broken pipe", stdout_to(StdoutTo::closed_pipe)},
    // The banner fails before any keyword file is opened, so none is created.
    {"stdout_full_device_without_korvel", [](const fs::path& d) { fs::remove(d / "korvel.cfg"); },
     2, "", "standard output: write failed: No space left on device",
     stdout_to(StdoutTo::full_device), 0,
     [](const fs::path& d, const CaseRun& run) {
       EXPECT_FALSE(fs::exists(d / "korvel.cfg"));
       EXPECT_EQ(run.err, "surfgen: standard output: write failed: No space left on device\n");
     }},
    // No earlier pair: a signal during the writes leaves tecplot/ empty, one after the first
    // rename waits for the commit.
    {"sigterm_during_write_without_earlier_pair",
     [](const fs::path& d) {
       without_earlier_pair(d);
       set_key(d / "korvel.cfg", "nig", "nig = 1000");
       set_key(d / "korvel.cfg", "njg", "njg = 1000");
     },
     -1, "", nullptr, big_write_then(SIGTERM), SIGTERM,
     [](const fs::path& d, const CaseRun&) { EXPECT_TRUE(tecplot_entries(d).empty()); }},
    {"sigterm_after_first_rename_without_earlier_pair", without_earlier_pair, 0,
     " -----------------------------Done", nullptr, faults("term_after_rename=1"), 0,
     expect_new_pair},
};

// GoogleTest finds this function through the namespace of Row and prints the row's name for a
// parameter; otherwise it would show the bytes of the object.
void PrintTo(const Row& row, std::ostream* os) { *os << row.name; }

class BadInput : public testing::TestWithParam<Row> {};

std::string last_line(const std::string& out) {
  std::string s = out;
  while (!s.empty() && s.back() == '\n') s.pop_back();
  // For text of a single line rfind gives npos, and npos + 1 wraps round to 0, so the whole line
  // is returned.
  return s.substr(s.rfind('\n') + 1);
}

TEST_P(BadInput, FailsClearlyAndLeavesOutputsAlone) {
  const Row& row = GetParam();
  if (row.skip != nullptr) GTEST_SKIP() << row.skip;
  // The dynamic loader passes over a preload library it cannot find and starts the program all the
  // same, so the run would go on without its faults. Such rows are skipped.
  for (const auto& [name, value] : row.options.env) {
    if (name == "LD_PRELOAD" && !fs::exists(value)) GTEST_SKIP() << "no fault-injection library";
  }
  ScratchDir scratch;
  const fs::path work = scratch.path() / "case";
  fs::copy(kBase, work, fs::copy_options::recursive);
  fs::remove_all(work / "expected");
  for (const auto& e : fs::recursive_directory_iterator(work)) {
    // The copy takes over the permissions of the source, which may be read-only. Owner read and
    // write are added so that spoil and the program can change the files.
    fs::permissions(e.path(), fs::perms::owner_read | fs::perms::owner_write,
                    fs::perm_options::add);
  }
  // An earlier run's outputs that a failed run must leave as they are.
  if (fs::exists(work / "tecplot")) {
    // These texts look nothing like surface files, so the content found after the run tells
    // whether a file was replaced.
    write(work / "tecplot/rough_rot.vtk", "earlier turned surface\n");
    write(work / "tecplot/rough_nrot.vtk", "earlier surface\n");
  }
  // Has to come after the earlier pair is in place, since some rows remove those files, change
  // their permissions or put a directory in their stead.
  row.spoil(work);
  CaseRun run = run_in(SURFGEN_BINARY, work, row.options);

  EXPECT_EQ(run.exit_status, row.exit_status) << run.out << run.err;
  EXPECT_EQ(run.signal, row.signal);
  EXPECT_EQ(last_line(run.out).rfind(row.last_line, 0), 0u)
      << "last line: '" << last_line(run.out) << "'";
  if (row.report != nullptr) {
    EXPECT_NE(run.err.find(row.report), std::string::npos) << "report: " << run.err;
    EXPECT_TRUE(run.err.ends_with('\n')) << "report: " << run.err;
  } else {
    EXPECT_EQ(run.err, "");
  }
  // The -1 of a run ended by a signal counts as a failure here too, so tecplot/ must be unchanged
  // after it. Successful runs are left to the row's own check.
  if (row.exit_status != 0 && row.leaves_pair) {
    EXPECT_TRUE(run.tecplot_after == run.tecplot_before) << "tecplot/ changed";
  }
  if (row.check) row.check(work, run);
}

// The row's name becomes the last part of the test's name, so it has to be unique in the table and
// made of letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Rows, BadInput, testing::ValuesIn(kRows),
                         [](const testing::TestParamInfo<Row>& info) {
                           return std::string(info.param.name);
                         });

// Under an address-space limit anywhere from below the program to above all it needs, on one
// thread and on 16: a run either finishes with the bytes of an unlimited run or stops with the
// allocation report before it has touched anything, never in between, and the answer at a limit
// is the same for both counts (a run that has room for one thread runs on those that fit).
TEST(MemoryLimits, EveryLimitGivesTheWholeRunOrTheAllocationStop) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << kNoAddressLimit;
#endif
  ScratchDir scratch;
  const fs::path work = scratch.path() / "case";
  fs::copy(kBase, work, fs::copy_options::recursive);
  fs::remove_all(work / "expected");
  every_phase_shared(work);
  write(work / "tecplot/rough_rot.vtk", "earlier turned surface\n");
  write(work / "tecplot/rough_nrot.vtk", "earlier surface\n");
  RunOptions free_run;
  free_run.threads = "1";
  ScratchDir reference;
  const CaseRun whole = run_again(work, free_run, reference);
  ASSERT_EQ(whole.exit_status, 0) << whole.err;
  int finished = 0, stopped = 0;
  for (int mib = 24; mib <= 224; mib += 8) {
    int status_on_one = -1;
    for (const char* threads : {"1", "16"}) {
      RunOptions o;
      o.threads = threads;
      o.in_child = [mib] {
        rlimit limit{rlim_t(mib) << 20, rlim_t(mib) << 20};
        ::setrlimit(RLIMIT_AS, &limit);
      };
      ScratchDir again;
      const CaseRun run = run_again(work, o, again);
      SCOPED_TRACE(std::to_string(mib) + " MiB, " + threads + " threads");
      if (status_on_one < 0) {
        status_on_one = run.exit_status;
      } else {
        EXPECT_EQ(run.exit_status, status_on_one) << "not the answer of one thread";
      }
      if (run.exit_status == 0) {
        ++finished;
        EXPECT_EQ(run.out, whole.out);
        EXPECT_TRUE(run.tecplot_after == whole.tecplot_after);
        EXPECT_EQ(run.err, "");
      } else {
        ++stopped;
        EXPECT_EQ(run.exit_status, 1) << run.err;
        EXPECT_EQ(run.err,
                  "surfgen: Operating system error: Cannot allocate memory\n"
                  "Allocation would exceed memory limit\n");
        EXPECT_TRUE(run.tecplot_after == run.tecplot_before);
      }
    }
  }
  EXPECT_GT(finished, 0);
  EXPECT_GT(stopped, 0);
}

}  // namespace
