/*
 * Runs alloc_malha with extents set in the global def_malha and a recording memory source, then
 * compares the arrays, console text and Status with hand-typed expectations. Index ranges are kept
 * as text and evaluated for a test's extents, so bounds, element counts and request sizes come
 * from one description. Row n of that table, entry n of mesh_slot_table() and request n of an
 * undisturbed run belong to the same array, so order matters. Failures are provoked by refused
 * requests, by arrays allocated beforehand and by extents whose product is too large.
 */
#include "mesh/talvo_mod.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <iterator>
#include <set>
#include <span>
#include <sstream>
#include <string>
#include <vector>

namespace surfgen {
namespace {

// The module's arrays as the solver family documents them, typed independently of the code's
// table: allocation order, name, rank, group and index ranges written in ni, nj, nk.
struct MeshRow {
  const char* name;
  int rank;
  int group;
  // One inclusive range per dimension, separated by commas. The number of ranges has to equal
  // rank, which the table test asserts before it compares bounds.
  const char* ranges;
};

constexpr const char* kNodes = "1..ni, 1..nj, 1..nk";
// One index fewer than the nodes in each direction, so an extent of 1 gives 1..0, an empty range.
constexpr const char* kCells = "1..ni-1, 1..nj-1, 1..nk-1";
// Leaves out the first and last index of the three mesh directions and adds a fourth dimension of
// 3. An extent of 4 gives 2..3, an extent of 2 gives 2..1 and an extent of 1 gives 2..0; the last
// two are both empty.
constexpr const char* kInterior = "2..ni-1, 2..nj-1, 2..nk-1, 1..3";
constexpr const char* kCoef3 = "1..ni, 1..nj, 1..nk, 1..4";
constexpr const char* kJK = "1..nj, 1..nk";
constexpr const char* kIK = "1..ni, 1..nk";
constexpr const char* kIJ = "1..ni, 1..nj";

// clang-format off
constexpr MeshRow kMeshRows[] = {
    {"x", 3, 1, kNodes},       {"y", 3, 1, kNodes},       {"z", 3, 1, kNodes},
    {"xx", 3, 1, kNodes},      {"yy", 3, 1, kNodes},      {"zz", 3, 1, kNodes},
    {"cxep", 3, 2, kNodes},    {"cynp", 3, 2, kNodes},    {"cztp", 3, 2, kNodes},
    {"xh", 3, 3, kCells},      {"yh", 3, 3, kCells},      {"zh", 3, 3, kCells},
    {"qsi1xw", 3, 4, kNodes},  {"qsi1xs", 3, 4, kNodes},  {"qsi1xb", 3, 4, kNodes},
    {"qsi1yw", 3, 4, kNodes},  {"qsi1ys", 3, 4, kNodes},  {"qsi1yb", 3, 4, kNodes},
    {"qsi1zw", 3, 4, kNodes},  {"qsi1zs", 3, 4, kNodes},  {"qsi1zb", 3, 4, kNodes},
    {"qsi2xw", 3, 4, kNodes},  {"qsi2xs", 3, 4, kNodes},  {"qsi2xb", 3, 4, kNodes},
    {"qsi2yw", 3, 4, kNodes},  {"qsi2ys", 3, 4, kNodes},  {"qsi2yb", 3, 4, kNodes},
    {"qsi2zw", 3, 4, kNodes},  {"qsi2zs", 3, 4, kNodes},  {"qsi2zb", 3, 4, kNodes},
    {"qsi3xw", 3, 4, kNodes},  {"qsi3xs", 3, 4, kNodes},  {"qsi3xb", 3, 4, kNodes},
    {"qsi3yw", 3, 4, kNodes},  {"qsi3ys", 3, 4, kNodes},  {"qsi3yb", 3, 4, kNodes},
    {"qsi3zw", 3, 4, kNodes},  {"qsi3zs", 3, 4, kNodes},  {"qsi3zb", 3, 4, kNodes},
    {"rjacbw", 3, 4, kNodes},  {"rjacbs", 3, 4, kNodes},  {"rjacbb", 3, 4, kNodes},
    {"vol", 3, 5, kNodes},
    {"xqsw", 3, 5, kNodes},    {"xqss", 3, 5, kNodes},    {"xqsb", 3, 5, kNodes},
    {"xetw", 3, 5, kNodes},    {"xets", 3, 5, kNodes},    {"xetb", 3, 5, kNodes},
    {"xzew", 3, 5, kNodes},    {"xzes", 3, 5, kNodes},    {"xzeb", 3, 5, kNodes},
    {"yqsw", 3, 5, kNodes},    {"yqss", 3, 5, kNodes},    {"yqsb", 3, 5, kNodes},
    {"yetw", 3, 5, kNodes},    {"yets", 3, 5, kNodes},    {"yetb", 3, 5, kNodes},
    {"yzew", 3, 5, kNodes},    {"yzes", 3, 5, kNodes},    {"yzeb", 3, 5, kNodes},
    {"zqsw", 3, 5, kNodes},    {"zqss", 3, 5, kNodes},    {"zqsb", 3, 5, kNodes},
    {"zetw", 3, 5, kNodes},    {"zets", 3, 5, kNodes},    {"zetb", 3, 5, kNodes},
    {"zzew", 3, 5, kNodes},    {"zzes", 3, 5, kNodes},    {"zzeb", 3, 5, kNodes},
    {"cofxp", 4, 6, kInterior}, {"cofxm", 4, 6, kInterior}, {"cofyp", 4, 6, kInterior},
    {"cofym", 4, 6, kInterior}, {"cofzp", 4, 6, kInterior}, {"cofzm", 4, 6, kInterior},
    {"cof3x", 4, 7, kCoef3},   {"cof3y", 4, 7, kCoef3},   {"cof3z", 4, 7, kCoef3},
    {"areaw", 2, 8, kJK},      {"areae", 2, 8, kJK},
    {"arean", 2, 9, kIK},      {"areas", 2, 9, kIK},      {"r", 2, 9, kIJ},
    {"xm1", 2, 10, kIJ},       {"xm2", 2, 10, kIJ},       {"ym1", 2, 10, kIJ},
    {"ym2", 2, 10, kIJ},       {"zm1", 2, 10, kIJ},       {"zm2", 2, 10, kIJ},
    {"zm3", 2, 10, kIJ},       {"zm4", 2, 10, kIJ},
    {"zm5", 2, 11, kJK},
};
// clang-format on

struct Bounds {
  // Parallel vectors: entry d holds the inclusive bounds of dimension d + 1.
  std::vector<std::int64_t> lower, upper;
};

// Evaluates ranges such as "2..ni-1, 1..3" for the given extents.
Bounds evaluate(const char* ranges, std::int64_t ni, std::int64_t nj, std::int64_t nk) {
  auto term = [&](const std::string& t) -> std::int64_t {
    // The search starts at index 1 so that a leading sign is not taken for a subtraction. "ni-1"
    // splits into base "ni" and offset 1; without a minus, substr up to npos takes the whole term.
    const std::size_t minus = t.find('-', 1);
    const std::string base = t.substr(0, minus);
    const std::int64_t off = minus == std::string::npos ? 0 : std::stoll(t.substr(minus + 1));
    // A base that is none of the three extents must be a number; std::stoll throws on other text,
    // so a misspelt extent cannot pass unnoticed as zero.
    const std::int64_t v = base == "ni"   ? ni
                           : base == "nj" ? nj
                           : base == "nk" ? nk
                                          : std::stoll(base);
    return v - off;
  };
  Bounds b;
  std::istringstream in(ranges);
  std::string range;
  // std::ws drops the blank after a comma, so that the next term starts with its own first
  // character and the name comparison works. With ni = 10, "2..ni-1, 1..3" gives lower {2, 1} and
  // upper {9, 3}.
  while (std::getline(in >> std::ws, range, ',')) {
    const std::size_t dots = range.find("..");
    b.lower.push_back(term(range.substr(0, dots)));
    b.upper.push_back(term(range.substr(dots + 2)));
  }
  return b;
}

std::int64_t element_count(const Bounds& b) {
  std::int64_t n = 1;
  // Each extent is clamped at 0 before it is multiplied in. The range 2..0 would otherwise count
  // as -1, and two such ranges would multiply to a positive size.
  for (std::size_t d = 0; d < b.lower.size(); ++d)
    n *= std::max<std::int64_t>(0, b.upper[d] - b.lower[d] + 1);
  return n;
}

// Records every request; small ones get real memory, huge ones a stand-in pointer that is never
// dereferenced, and chosen requests (1-based) are refused.
struct FakeMemory {
  // 1 MiB, with a request of exactly this size still served by malloc. The large meshes could not
  // be backed for real: x at 1000 x 2000 x 3000 floats alone is 24,000,000,000 bytes.
  static constexpr std::size_t kRealLimit = 1 << 20;
  std::vector<std::size_t> requests;
  std::set<std::size_t> refuse;
  // Static, so the releasing lambda can recognise the address without capturing the object.
  // Aligned for float because the address is handed out as array storage.
  alignas(float) static inline unsigned char stand_in[4];

  MeshMemory source() {
    // The lambda captures this, so the FakeMemory must outlive the source it returns.
    return MeshMemory{[this](std::size_t bytes) -> void* {
                        // Recorded before the refusal check: size() is then already the 1-based
                        // number of this request, and refused requests are counted too.
                        requests.push_back(bytes);
                        if (refuse.count(requests.size())) return nullptr;
                        return bytes <= kRealLimit ? std::malloc(bytes) : stand_in;
                      },
                      [](void* block) {
                        if (block != stand_in) std::free(block);
                      }};
  }
};

MeshArray& slot_named(const std::string& name) {
  for (const MeshSlotEntry& e : mesh_slot_table()) {
    MeshArray& a = def_malha.*e.slot;
    if (name == a.name()) return a;
  }
  // A reference has to be returned even when no table entry matches; nc, which is not in the
  // table, serves for that.
  return def_malha.nc;
}

// 1-based position in allocation order, i.e. the request number when nothing failed before.
std::size_t position_of(const std::string& name) {
  std::span<const MeshSlotEntry> t = mesh_slot_table();
  for (std::size_t n = 0; n < t.size(); ++n)
    if (name == (def_malha.*t[n].slot).name()) return n + 1;
  // Positions start at 1, so 0 means that no entry has the name.
  return 0;
}

std::vector<std::string> allocated_names() {
  std::vector<std::string> out;
  for (const MeshSlotEntry& e : mesh_slot_table())
    if ((def_malha.*e.slot).allocated()) out.push_back((def_malha.*e.slot).name());
  // nc is checked separately and listed last. all_except() walks the table alone and never adds
  // it, so comparing the two lists also proves that nc stayed unallocated.
  if (def_malha.nc.allocated()) out.push_back("nc");
  return out;
}

// Keeps the table's order, as allocated_names() does, so the two results can be compared as plain
// vectors.
std::vector<std::string> all_except(const std::set<std::string>& missing) {
  std::vector<std::string> out;
  for (const MeshSlotEntry& e : mesh_slot_table()) {
    std::string n = (def_malha.*e.slot).name();
    if (!missing.count(n)) out.push_back(n);
  }
  return out;
}

class TalvoModTest : public ::testing::Test {
 protected:
  void SetUp() override { reset_def_malha(); }
  // Runs before the fixture's members are destroyed, so the arrays are let go while memory still
  // exists, and the next test finds the global state empty.
  void TearDown() override { reset_def_malha(); }

  void set_extents(std::int32_t ni, std::int32_t nj, std::int32_t nk) {
    def_malha.ni = ni;
    def_malha.nj = nj;
    def_malha.nk = nk;
  }
  Status run() {
    Console console(out);
    Status s = alloc_malha(console, memory.source());
    // Flushed before returning, so that out.str() holds the complete text when the test reads it.
    console.flush();
    return s;
  }
  void preallocate(const std::string& name) {
    MeshArray& a = slot_named(name);
    // A single element with all bounds 1. Its size of 1 marks the block: if alloc_malha replaced
    // it with one for the mesh extents, size() would change.
    MeshShape one{a.rank(), {1, 1, 1, 1}, {1, 1, 1, 1}};
    // Uses the system memory source, so this block neither appears in memory.requests nor shifts
    // the request numbers that refuse relies on.
    ASSERT_EQ(allocate_mesh_array(a, one, system_mesh_memory()), MeshAllocOutcome::ok);
  }

  std::ostringstream out;
  FakeMemory memory;
};

// Distinct extents, so that a range naming the wrong extent, or off by one, shows.
TEST_F(TalvoModTest, EveryArrayHasTheNameRankGroupAndBoundsOfTheDocumentedTable) {
  constexpr std::int32_t ni = 1000, nj = 2000, nk = 3000;
  set_extents(ni, nj, nk);
  ASSERT_TRUE(run().is_ok());
  EXPECT_EQ(out.str(), " status=           0\n");
  std::span<const MeshSlotEntry> table = mesh_slot_table();
  // Both sizes are asserted first because the loop indexes the table, the rows and the requests
  // with the same n.
  ASSERT_EQ(table.size(), std::size(kMeshRows));
  ASSERT_EQ(memory.requests.size(), std::size(kMeshRows));
  for (std::size_t n = 0; n < table.size(); ++n) {
    const MeshRow& row = kMeshRows[n];
    const MeshArray& a = def_malha.*table[n].slot;
    SCOPED_TRACE(std::string("row ") + std::to_string(n + 1) + ", " + row.name);
    EXPECT_EQ(std::string(a.name()), row.name);
    EXPECT_EQ(table[n].group, row.group);
    ASSERT_EQ(a.rank(), row.rank);
    // For cofxp this gives 2..999, 2..1999, 2..2999 and 1..3, that is 998 * 1998 * 2998 * 3
    // elements.
    const Bounds b = evaluate(row.ranges, ni, nj, nk);
    ASSERT_EQ(b.lower.size(), static_cast<std::size_t>(row.rank));
    for (int d = 1; d <= a.rank(); ++d) {
      EXPECT_EQ(a.lower(d), b.lower[d - 1]) << "dimension " << d;
      EXPECT_EQ(a.upper(d), b.upper[d - 1]) << "dimension " << d;
    }
    EXPECT_EQ(a.size(), element_count(b));
    // Four bytes for each float. This holds because no array is empty at these extents; an empty
    // one asks for 1 byte instead.
    EXPECT_EQ(memory.requests[n], 4 * static_cast<std::size_t>(element_count(b)));
  }
  EXPECT_EQ(std::string(def_malha.nc.name()), "nc");
  EXPECT_FALSE(def_malha.nc.allocated());
}

TEST(MeshElementCount, ExtentsAndTheTooLargeLimit) {
  struct Case {
    std::vector<std::int64_t> lower, upper;
    bool ok;
    std::int64_t count;
  };
  // 2^31 - 1. In the case at the limit, 715827883 * 3 is 2^31 + 1, and (2^31 - 1) * (2^31 + 1) is
  // 2^62 - 1.
  const std::int64_t big = 2147483647;
  const Case cases[] = {
      {{1, 1, 1}, {0, 0, 0}, true, 0},
      {{1, 1, 1}, {4, -7, 3}, true, 0},  // an upper below its lower is extent 0
      {{2, 2, 2, 1}, {4, 3, 2, 3}, true, 3 * 2 * 1 * 3},
      {{1, 1, 1}, {big, 715827883, 3}, true, (std::int64_t{1} << 62) - 1},  // exactly the limit
      {{1, 1, 1}, {1 << 20, 1 << 20, 1 << 22}, false, 0},                   // 2^62
      {{1, 1, 1, 1}, {1 << 20, 1 << 20, 1 << 21, 4}, false, 0},             // 2^63 would wrap
      {{1, 1, 1, 1}, {big, big, big, 0}, false, 0},  // an overflowing partial product counts
  };
  for (const Case& c : cases) {
    MeshShape s;
    s.rank = static_cast<int>(c.lower.size());
    std::copy(c.lower.begin(), c.lower.end(), s.lower.begin());
    std::copy(c.upper.begin(), c.upper.end(), s.upper.begin());
    // No case expects -1, so a call that succeeds without setting the count is noticed.
    std::int64_t count = -1;
    EXPECT_EQ(mesh_element_count(s, count), c.ok) << "upper[0]=" << c.upper[0];
    // On refusal only the return value is checked; the count is left open.
    if (c.ok) {
      EXPECT_EQ(count, c.count);
    }
  }
}

TEST_F(TalvoModTest, ResetRestoresTheStartingState) {
  set_extents(2, 2, 2);
  def_malha.klic = 7;
  def_malha.zmax = 1.5f;
  def_malha.cofz = -2.0f;
  def_malha.imin = def_malha.jmin = def_malha.kmin = 3;
  def_malha.nim1 = def_malha.njm1 = def_malha.nkm1 = 4;
  // The arrays are allocated first, so the reset has blocks to undo as well as the scalars set
  // above.
  ASSERT_TRUE(run().is_ok());
  reset_def_malha();
  EXPECT_TRUE(allocated_names().empty());
  const DefMalha& m = def_malha;
  for (std::int32_t v : {m.ni, m.nj, m.nk, m.nim1, m.njm1, m.nkm1, m.imin, m.jmin, m.kmin, m.klic})
    EXPECT_EQ(v, 0);
  EXPECT_EQ(m.zmax, 0.0f);
  EXPECT_EQ(m.cofz, 0.0f);
  EXPECT_EQ(def_malha.x.size(), 0);
}

TEST_F(TalvoModTest, ZeroExtentsGiveNinetyThreeEmptyArrays) {
  ASSERT_TRUE(run().is_ok());
  EXPECT_EQ(out.str(), " status=           0\n");
  EXPECT_EQ(allocated_names(), all_except({}));
  // An empty array still asks for 1 byte. It therefore ends up allocated with size 0, which
  // differs from not being allocated.
  EXPECT_EQ(memory.requests, std::vector<std::size_t>(93, 1));
  for (const MeshSlotEntry& e : mesh_slot_table()) EXPECT_EQ((def_malha.*e.slot).size(), 0);
}

TEST_F(TalvoModTest, NiOneEmptiesTheCellAndInteriorArraysOnly) {
  // With ni = 1 the cell range becomes 1..0 and the interior range 2..0, while the other shapes
  // keep elements: a node array has 1 * 3 * 4 = 12.
  set_extents(1, 3, 4);
  ASSERT_TRUE(run().is_ok());
  EXPECT_EQ(out.str(), " status=           0\n");
  ASSERT_EQ(allocated_names(), all_except({}));
  ASSERT_EQ(memory.requests.size(), std::size(kMeshRows));
  std::size_t n = 0;
  for (const MeshRow& row : kMeshRows) {
    const std::int64_t count = element_count(evaluate(row.ranges, 1, 3, 4));
    EXPECT_EQ(slot_named(row.name).size(), count) << row.name;
    // The same 1-byte rule as for zero extents, mixed here with ordinary requests of 4 bytes per
    // element.
    EXPECT_EQ(memory.requests[n++], count == 0 ? 1u : 4u * count) << row.name;
  }
  EXPECT_EQ(def_malha.cofzm.lower(1), 2);
  // The upper bound stays at ni - 1 = 0, two below the lower bound; only the extent is clamped to
  // 0.
  EXPECT_EQ(def_malha.cofzm.upper(1), 0);
  EXPECT_EQ(def_malha.cofzm.extent(1), 0);
  EXPECT_EQ(def_malha.yh.upper(1), 0);
  EXPECT_EQ(def_malha.yh.upper(3), 3);
}

// Writes a distinct value through element access and checks where it landed in the block.
TEST_F(TalvoModTest, ElementAccessRunsFirstIndexFastestFromTheLowerBounds) {
  // These extents make cofxp run over 2..3, 2..2, 2..4 and 1..3, so its extents are 2, 1, 3 and 3.
  set_extents(4, 3, 5);
  ASSERT_TRUE(run().is_ok());

  MeshArray& c = def_malha.cofxp;
  EXPECT_EQ((std::vector<std::int64_t>{c.lower(1), c.lower(2), c.lower(3), c.lower(4)}),
            (std::vector<std::int64_t>{2, 2, 2, 1}));
  EXPECT_EQ((std::vector<std::int64_t>{c.upper(1), c.upper(2), c.upper(3), c.upper(4)}),
            (std::vector<std::int64_t>{3, 2, 4, 3}));
  // Each stride is the product of the extents before it: 1, then 2, then 2 * 1, then 2 * 1 * 3.
  EXPECT_EQ((std::vector<std::int64_t>{c.stride(1), c.stride(2), c.stride(3), c.stride(4)}),
            (std::vector<std::int64_t>{1, 2, 2, 6}));
  float v = 0.0f;
  for (int l = 1; l <= 3; ++l)
    for (int k = 2; k <= 4; ++k)
      for (int i = 2; i <= 3; ++i) {
        c(i, 2, k, l) = v;
        // The second index is fixed at its lower bound 2 and adds nothing to the offset. The last
        // element, c(3, 2, 4, 3), lands at 1 + 2 * 2 + 2 * 6 = 17, the end of the 18 elements.
        EXPECT_EQ(c.data()[(i - 2) + (k - 2) * 2 + (l - 1) * 6], v);
        v += 1.0f;
      }
  EXPECT_EQ(c.size(), 18);

  MeshArray& x = def_malha.x;
  for (int k = 1; k <= 5; ++k)
    for (int j = 1; j <= 3; ++j)
      for (int i = 1; i <= 4; ++i) {
        // Each index gets its own decimal digit, so no two elements share a value. x(4, 3, 5) is
        // 534 and sits at 3 + 2 * 4 + 4 * 12 = 59, the last of 60.
        x(i, j, k) = static_cast<float>(100 * k + 10 * j + i);
        EXPECT_EQ(x.data()[(i - 1) + (j - 1) * 4 + (k - 1) * 12], x(i, j, k));
      }

  MeshArray& w = def_malha.areaw;  // nj x nk
  // The far corner of a 3 x 5 array, at offset 14 of 15. Swapped extents would give 4 * 5 + 2 = 22
  // instead.
  w(3, 5) = 7.0f;
  EXPECT_EQ(w.data()[2 + 4 * 3], 7.0f);
  EXPECT_EQ(w.stride(2), 3);
}

// The size check comes first: a preallocated x does not turn it into "already allocated".
TEST_F(TalvoModTest, GroupOneTooLargeStopsBeforeAnyRequest) {
  for (const char* preallocated : {"", "x"}) {
    SCOPED_TRACE(std::string("preallocated '") + preallocated + "'");
    reset_def_malha();
    if (*preallocated != '\0') preallocate(preallocated);
    // The product is 2^62, one more than the largest accepted element count.
    set_extents(1 << 20, 1 << 20, 1 << 22);
    Status s = run();
    ASSERT_FALSE(s.is_ok());
    EXPECT_EQ(s.exit_status(), 1);
    EXPECT_EQ(s.report(), "Integer overflow when calculating the amount of memory to allocate");
    EXPECT_EQ(out.str(), "");
    EXPECT_TRUE(memory.requests.empty());
    // The preallocated x survives the failed run, and nothing is added to it.
    EXPECT_EQ(allocated_names().size(), *preallocated != '\0' ? 1u : 0u);
  }
}

TEST_F(TalvoModTest, HugeMeshSkipsTheRankFourGroupsSilently) {
  // A node array has 2^61 elements and still passes. The fourth dimension breaks the limit: four
  // times that is 2^63, and the interior arrays come close to 3 * 2^61, above 2^62.
  set_extents(1 << 20, 1 << 20, 1 << 21);
  ASSERT_TRUE(run().is_ok());
  EXPECT_EQ(out.str(), " status=           0\n");
  EXPECT_EQ(allocated_names(), all_except({"cofxp", "cofxm", "cofyp", "cofym", "cofzp", "cofzm",
                                           "cof3x", "cof3y", "cof3z"}));
  // The 93 arrays less the 9 of the two skipped groups: an array found too large makes no request.
  ASSERT_EQ(memory.requests.size(), 84u);
  EXPECT_EQ(memory.requests.front(), std::size_t{1} << 63);  // x: 2^61 floats
  EXPECT_EQ(memory.requests.back(), std::size_t{1} << 43);   // zm5: 2^41 floats
}

TEST_F(TalvoModTest, AlreadyAllocatedInGroupOneStopsNamingTheArray) {
  struct Case {
    const char* name;
    std::vector<std::string> allocated_after;
  };
  const Case cases[] = {
      {"x", {"x"}},
      {"zz", {"x", "y", "z", "xx", "yy", "zz"}},
  };
  for (const Case& c : cases) {
    reset_def_malha();
    out.str("");
    set_extents(2, 2, 2);
    preallocate(c.name);
    // The unchanged address, together with the size of 1, shows that the existing block was
    // neither released nor replaced.
    const float* before = slot_named(c.name).data();
    Status s = run();
    ASSERT_FALSE(s.is_ok());
    EXPECT_EQ(s.exit_status(), 1);
    EXPECT_EQ(s.report(), std::string("At line 49 of file talvo_mod\n"
                                      "Attempting to allocate already allocated variable '") +
                              c.name + "'");
    EXPECT_EQ(out.str(), "");
    // Arrays ahead of the named one keep their new blocks; those after it, in later groups too,
    // are not reached.
    EXPECT_EQ(allocated_names(), c.allocated_after) << c.name;
    EXPECT_EQ(slot_named(c.name).data(), before);
    EXPECT_EQ(slot_named(c.name).size(), 1);
  }
}

TEST_F(TalvoModTest, SecondCallStopsOnX) {
  set_extents(2, 3, 2);
  ASSERT_TRUE(run().is_ok());
  const std::size_t requests = memory.requests.size();
  Status s = run();
  ASSERT_FALSE(s.is_ok());
  EXPECT_EQ(s.report(),
            "At line 49 of file talvo_mod\nAttempting to allocate already allocated variable 'x'");
  // The line comes from the first call; out is not cleared in between, so the stopped call is seen
  // to print nothing.
  EXPECT_EQ(out.str(), " status=           0\n");
  EXPECT_EQ(memory.requests.size(), requests);
  EXPECT_EQ(def_malha.x.size(), 12);
}

TEST_F(TalvoModTest, PreallocatedLaterArraySkipsTheRestOfItsGroup) {
  struct Case {
    const char* name;
    const char* line;
    std::set<std::string> not_allocated;
  };
  const Case cases[] = {
      {"cxep", " status=           0\n", {"cynp", "cztp"}},  // group 3 resets the shown status
      {"yh", " status=        5014\n", {"zh"}},
  };
  for (const Case& c : cases) {
    reset_def_malha();
    out.str("");
    set_extents(3, 2, 2);
    preallocate(c.name);
    // Outside group 1 an array that is already allocated does not fail the run. The rest of its
    // group is left out and the next group goes on as usual.
    ASSERT_TRUE(run().is_ok()) << c.name;
    EXPECT_EQ(out.str(), c.line) << c.name;
    EXPECT_EQ(allocated_names(), all_except(c.not_allocated)) << c.name;
    EXPECT_EQ(slot_named(c.name).size(), 1) << c.name;  // the earlier block is kept
  }
}

TEST_F(TalvoModTest, RefusedMemoryInGroupOneStopsAndKeepsEarlierBlocks) {
  set_extents(2, 2, 2);
  memory.refuse = {3};  // z
  Status s = run();
  ASSERT_FALSE(s.is_ok());
  EXPECT_EQ(s.exit_status(), 1);
  EXPECT_EQ(s.report(),
            "Operating system error: Cannot allocate memory\nAllocation would exceed memory limit");
  EXPECT_EQ(out.str(), "");
  EXPECT_EQ(allocated_names(), (std::vector<std::string>{"x", "y"}));
  // The refused request is itself counted, and none follows it.
  EXPECT_EQ(memory.requests.size(), 3u);
}

TEST_F(TalvoModTest, RefusedMemoryInLaterGroupsSkipsOnlyThatGroup) {
  struct Case {
    const char* refused;
    const char* last_of_group;  // the refused array up to this one stay unallocated
    const char* line;
  };
  const Case cases[] = {
      {"cynp", "cztp", " status=           0\n"},     {"xh", "zh", " status=        5014\n"},
      {"qsi1xs", "rjacbb", " status=           0\n"}, {"cofym", "cofzm", " status=           0\n"},
      {"zm5", "zm5", " status=           0\n"},
  };
  for (const Case& c : cases) {
    std::set<std::string> skipped;
    // Collects the names from the refused array to the end of its group. For qsi1xs these are
    // positions 14 to 42, 29 names.
    for (std::size_t n = position_of(c.refused); n <= position_of(c.last_of_group); ++n)
      skipped.insert((def_malha.*mesh_slot_table()[n - 1].slot).name());
    reset_def_malha();
    out.str("");
    // The refusal goes by requests.size(), so entries left from the previous case would shift the
    // numbering.
    memory.requests.clear();
    memory.refuse = {position_of(c.refused)};
    set_extents(3, 3, 3);
    ASSERT_TRUE(run().is_ok()) << c.refused;
    EXPECT_EQ(out.str(), c.line) << c.refused;
    EXPECT_EQ(allocated_names(), all_except(skipped)) << c.refused;
    // The added 1 is the refused request, which is recorded although it yields no block. For
    // qsi1xs that makes 93 - 29 + 1 = 65.
    EXPECT_EQ(memory.requests.size(), 93u - skipped.size() + 1) << c.refused;
  }
}

}  // namespace
}  // namespace surfgen
