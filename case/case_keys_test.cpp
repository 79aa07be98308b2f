#include "case/case_keys.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "case_runner.h"

namespace surfgen::casegen {
namespace {

namespace fs = std::filesystem;

RunParameters sample(int ibcs) {
  RunParameters p;
  p.nig = 35;
  p.njg = 41;
  p.ibcs = ibcs;
  p.nim = 14;
  p.njm = 13;
  p.nir = 109;
  p.njr = 90;
  p.cofx = 92.5f;
  p.cofy = 27.853094f;
  p.xmin = -3000.0f;
  p.xmax = 3100.5f;
  p.ymin = -2000.25f;
  p.ymax = 2500.0f;
  p.alfalayer = 400.05f;
  p.rot = 20.0f;
  p.xcentre = p.xcentrem = 746051.0f;
  p.ycentre = p.ycentrem = 4051802.5f;
  return p;
}

// surfgen reads back every value written, and no comment counts as a key: a key named in a
// comment would be read from there, or give the duplicate warning.
TEST(CaseKeys, SurfgenReadsBackEveryKeyAndNoComment) {
  for (int ibcs : {1, 0}) {
    e2e::ScratchDir dir;
    const RunParameters p = sample(ibcs);
    std::ofstream(dir.path() / "korvel.cfg") << keyword_text("solver", korvel_keys(p));
    std::ofstream(dir.path() / "preproc.cfg") << keyword_text("surface", preproc_keys(p));
    std::ostringstream lines;
    RunParameters q;
    {
      Console console(lines);
      ASSERT_TRUE(read_run_parameters(dir.path(), console, q).is_ok()) << lines.str();
    }
    EXPECT_EQ(lines.str().find("WARNING"), std::string::npos) << lines.str();
    EXPECT_EQ(q.nig, p.nig);
    EXPECT_EQ(q.njg, p.njg);
    EXPECT_EQ(q.ibcs, ibcs);
    EXPECT_EQ(q.nir, p.nir);
    EXPECT_EQ(q.njr, p.njr);
    EXPECT_EQ(q.cofx, p.cofx);
    EXPECT_EQ(q.cofy, p.cofy);
    EXPECT_EQ(q.xmin, p.xmin);
    EXPECT_EQ(q.xmax, p.xmax);
    EXPECT_EQ(q.ymin, p.ymin);
    EXPECT_EQ(q.ymax, p.ymax);
    EXPECT_EQ(q.alfalayer, p.alfalayer);
    EXPECT_EQ(q.rot, p.rot);
    EXPECT_EQ(q.xcentre, p.xcentre);
    EXPECT_EQ(q.ycentre, p.ycentre);
    if (ibcs == 1) {
      EXPECT_EQ(q.nim, p.nim);
      EXPECT_EQ(q.njm, p.njm);
      EXPECT_EQ(q.xcentrem, p.xcentrem);
      EXPECT_EQ(q.ycentrem, p.ycentrem);
    }
    // Every line within the columns surfgen reads.
    std::istringstream text(keyword_text("surface", preproc_keys(p)));
    for (std::string line; std::getline(text, line);) EXPECT_LE(line.size(), 70u) << line;
  }
}

TEST(CaseKeys, PlainDecimalsReadBackAsTheSameFloat) {
  const struct {
    float v;
    const char* text;
  } cases[] = {{1e6f, "1000000"},   {4051802.5f, "4051802.5"}, {0.1f, "0.1"},
               {-3000.0f, "-3000"}, {27.853094f, "27.853094"}, {1e-7f, "0.0000001"}};
  for (const auto& c : cases) EXPECT_EQ(plain_decimal(c.v), c.text);
}

}  // namespace
}  // namespace surfgen::casegen
