#include "case/case_keys.h"

#include <gtest/gtest.h>

#include <algorithm>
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

// A real key is written as the float's shortest plain decimal, never widened to a double's
// digits (400.05f would read "400.04998779296875") nor with an exponent.
TEST(CaseKeys, RealKeysAreTheFloatsShortestPlainDecimals) {
  RunParameters p = sample(1);
  p.xmax = 1e6f;
  p.rot = 0.1f;
  const struct {
    const char* key;
    const char* text;
  } cases[] = {{"cofy", "27.853094"},   {"xmin", "-3000"}, {"xmax", "1000000"},
               {"alfalayer", "400.05"}, {"rot", "0.1"},    {"ycentre", "4051802.5"},
               {"nir", "109"}};
  const std::vector<KeyLine> keys = preproc_keys(p);
  for (const auto& c : cases) {
    const auto k = std::find_if(keys.begin(), keys.end(),
                                [&](const KeyLine& line) { return line.key == c.key; });
    ASSERT_NE(k, keys.end()) << c.key;
    EXPECT_EQ(k->value, c.text) << c.key;
  }
}

}  // namespace
}  // namespace surfgen::casegen
