#include <gtest/gtest.h>
#include <stdlib.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <new>
#include <sstream>
#include <streambuf>
#include <string>

#include "driver/run_driver.h"
#include "support/scratch_dir.h"

// One request of a chosen size refused, on whichever thread makes it: so that a failure can be
// put into the surface grid's building, which runs beside the terrain reading.
namespace {
std::atomic<std::size_t> g_refused_size{0};  // 0: none armed
std::atomic<int> g_refusals{0};
}  // namespace

void* operator new(std::size_t n) {
  std::size_t armed = n;
  if (n != 0 && g_refused_size.load(std::memory_order_relaxed) == n &&
      g_refused_size.compare_exchange_strong(armed, 0)) {
    ++g_refusals;
    throw std::bad_alloc();
  }
  if (void* p = std::malloc(n == 0 ? 1 : n)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }

namespace surfgen {
namespace {

namespace fs = std::filesystem;

class RunMain : public ::testing::Test {
 protected:
  void write(const char* name, const std::string& text) {
    std::ofstream(dir_ / name, std::ios::binary) << text;
  }
  ScratchDir scratch_;
  fs::path dir_ = scratch_.path();
};

// Both streams into one: the console must be complete before the report starts.
TEST_F(RunMain, ConsoleGoesOutBeforeTheReport) {
  write("korvel.cfg", "nig = 9\nnjg = 8\nibcs = 0\n");  // preproc.cfg is missing
  std::ostringstream both;
  EXPECT_EQ(run_main(both, both, dir_), 2);
  const std::string report =
      "surfgen: " + (dir_ / "preproc.cfg").string() + ": cannot open: No such file or directory\n";
  const std::string text = both.str();
  ASSERT_GT(text.size(), report.size());
  EXPECT_EQ(text.substr(text.size() - report.size()), report);
  EXPECT_NE(text.find(" TALVO KORVEL surface generator \n"), std::string::npos);
}

TEST_F(RunMain, ReportsShowControlBytesEscaped) {
  write("korvel.cfg", std::string("nig = 17\x01\x1b[2J\x7f\n", 15));
  std::ostringstream out, err;
  EXPECT_EQ(run_main(out, err, dir_), 2);
  EXPECT_NE(err.str().find("17\\x01\\x1b[2J\\x7f"), std::string::npos) << err.str();
  EXPECT_EQ(escape_report(std::string("a\0b\tc\nd\xc3\xa9", 9)), "a\\x00b\\x09c\nd\\xc3\\xa9");
}

// The run ends at the banner, before it opens (or creates) a keyword file.
TEST_F(RunMain, ConsoleThatCannotBeWrittenEndsTheRunWithAReport) {
  for (bool korvel_absent : {false, true}) {
    SCOPED_TRACE(korvel_absent ? "no korvel.cfg" : "empty korvel.cfg");
    fs::remove(dir_ / "korvel.cfg");
    if (!korvel_absent) write("korvel.cfg", "");
    std::ostream broken(nullptr);  // every write fails
    std::ostringstream err;
    EXPECT_EQ(run_main(broken, err, dir_), 2);
    EXPECT_EQ(err.str(), "surfgen: standard output: write failed: stream error\n");
    EXPECT_EQ(fs::exists(dir_ / "korvel.cfg"), !korvel_absent);
    if (!korvel_absent) {
      EXPECT_EQ(fs::file_size(dir_ / "korvel.cfg"), 0u);
    }
    EXPECT_FALSE(fs::exists(dir_ / "preproc.cfg"));
  }
}

// A 4 x 4 surface over a 3 x 3 fine grid whose middle node has no data: every node's cell has
// that corner.
void write_missing_middle_case(const fs::path& dir) {
  fs::create_directories(dir / "topography");
  fs::create_directories(dir / "tecplot");
  std::ofstream(dir / "korvel.cfg") << "nig = 5\nnjg = 5\nibcs = 0\n";
  std::ofstream(dir / "preproc.cfg")
      << "nir = 3\nnjr = 3\ncofx = 10\ncofy = 10\nxmin = -20\nxmax = 20\nymin = -20\n"
         "ymax = 20\nalfalayer = 0\nnpassfilter = 1\nrot = 270\nxcentre = 0\nycentre = 0\n";
  std::ofstream(dir / "topography/roug.dat")
      << "-30 -30 1\n0 -30 2\n30 -30 3\n-30 0 4\n0 0 -999.0\n30 0 6\n-30 30 7\n0 30 8\n"
         "30 30 9\n";
}

// Notes go to the error stream after the closing line, each with the prefix that every line
// of a finished run's error stream has; a failed run gives its report alone.
TEST_F(RunMain, NotesFollowTheClosingLineOfAFinishedRunOnly) {
  write_missing_middle_case(dir_);
  const ThreadSetting threads{2, "SURFGEN_THREADS='x' is not a positive count; using 2"};
  std::ostringstream both;
  EXPECT_EQ(run_main(both, both, dir_, threads), 0);
  const std::string text = both.str();
  EXPECT_EQ(text.rfind("surfgen: note: SURFGEN_THREADS='x' is not a positive count; using 2\n", 0),
            0u);
  const std::string end =
      " -----------------------------Done--------------------------\n"
      "surfgen: note: 16 surface nodes lie on terrain cells with a missing height (-999.0) at a "
      "corner; they got the missing height -999.0\n";
  ASSERT_GT(text.size(), end.size());
  EXPECT_EQ(text.substr(text.size() - end.size()), end);

  fs::remove_all(dir_ / "tecplot");
  std::ostringstream out, err;
  EXPECT_EQ(run_main(out, err, dir_), 2);
  EXPECT_EQ(err.str(), "surfgen: " + (dir_ / "tecplot").string() +
                           ": cannot open: No such file or directory\n");
}

// A stream that takes the first room bytes and fails every write after them (no space left).
class FillingBuffer : public std::streambuf {
 public:
  explicit FillingBuffer(std::size_t room) : room_(room) {}
  const std::string& taken() const { return taken_; }

 protected:
  std::streamsize xsputn(const char* s, std::streamsize n) override {
    const auto fits = static_cast<std::streamsize>(
        std::min<std::size_t>(static_cast<std::size_t>(n), room_ - taken_.size()));
    taken_.append(s, static_cast<std::size_t>(fits));
    if (fits < n) errno = ENOSPC;
    return fits;
  }
  int_type overflow(int_type c) override {
    if (traits_type::eq_int_type(c, traits_type::eof())) return traits_type::not_eof(c);
    const char ch = traits_type::to_char_type(c);
    return xsputn(&ch, 1) == 1 ? c : traits_type::eof();
  }

 private:
  std::size_t room_;
  std::string taken_;
};

// A run that did all its work but could not write its closing line still fails, and gives
// no notes.
TEST_F(RunMain, ClosingLineThatCannotBeWrittenIsExitStatus2) {
  write_missing_middle_case(dir_);
  std::ostringstream full, full_err;
  ASSERT_EQ(run_main(full, full_err, dir_), 0);
  const std::string closing = " -----------------------------Done--------------------------\n";
  ASSERT_TRUE(full.str().ends_with(closing));
  FillingBuffer room(full.str().size() - closing.size());
  std::ostream out(&room);
  std::ostringstream err;
  EXPECT_EQ(run_main(out, err, dir_), 2);
  EXPECT_EQ(room.taken(), full.str().substr(0, full.str().size() - closing.size()));
  EXPECT_EQ(err.str(), "surfgen: standard output: write failed: No space left on device\n");
  EXPECT_TRUE(fs::exists(dir_ / "tecplot/rough_rot.vtk"));
}

// Memory refused while the surface grid is built beside the terrain reading (on a worker, or on
// the run's own thread when no worker took it) ends the run as the same refusal does on a run
// of one thread, where the grid is built in turn.
TEST_F(RunMain, GridThreadFailureEndsTheRunAsOnOneThread) {
  write_missing_middle_case(dir_);
  // 257 x 4 surface nodes over 40 m: the x line of the grid is the only request of 258 floats.
  write("korvel.cfg", "nig = 258\nnjg = 5\nibcs = 0\n");
  write("preproc.cfg",
        "nir = 3\nnjr = 3\ncofx = 0.1\ncofy = 10\nxmin = -20\nxmax = 20\nymin = -20\n"
        "ymax = 20\nalfalayer = 0\nnpassfilter = 1\nrot = 270\nxcentre = 0\nycentre = 0\n");
  struct Outcome {
    int exit_status;
    std::string out, err;
  };
  auto refused_run = [&](int threads) {
    g_refusals = 0;
    g_refused_size = 258 * sizeof(float);
    std::ostringstream out, err;
    const int status = run_main(out, err, dir_, ThreadSetting{threads, ""});
    g_refused_size = 0;
    EXPECT_EQ(g_refusals.load(), 1) << threads << " threads";
    return Outcome{status, out.str(), err.str()};
  };
  const Outcome one = refused_run(1);
  EXPECT_EQ(one.exit_status, 1);
  EXPECT_EQ(one.err, std::string("surfgen: ") + kOutOfMemoryReport + "\n");
  EXPECT_NE(one.out.find(" ... reading topography grid file"), std::string::npos);
  for (int threads : {2, 4}) {
    const Outcome many = refused_run(threads);
    EXPECT_EQ(many.exit_status, one.exit_status) << threads << " threads";
    EXPECT_EQ(many.out, one.out) << threads << " threads";
    EXPECT_EQ(many.err, one.err) << threads << " threads";
  }
  EXPECT_FALSE(fs::exists(dir_ / "tecplot/rough_rot.vtk"));
}

}  // namespace
}  // namespace surfgen
