#pragma once
// def_malha: the solver family's three-dimensional curvilinear mesh storage, and alloc_malha,
// which sizes its arrays from ni, nj and nk. def_malha is global by design, as in the rest of the
// family; the program's only other global state is what the thread that takes the interrupt
// signals shares with the run (src/output/interrupt_signals.cpp). No phase of a surface run
// touches def_malha.

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>

#include "support/console.h"
#include "support/status.h"

namespace surfgen {

// Where mesh blocks come from. A test substitutes a source that refuses or records requests,
// so that huge meshes can be exercised without touching real memory.
struct MeshMemory {
  std::function<void*(std::size_t bytes)> request;  // nullptr means refused
  std::function<void(void* block)> release;
};

// The process heap (std::malloc / std::free).
const MeshMemory& system_mesh_memory();

inline constexpr int kMeshMaxRank = 4;
inline constexpr std::int64_t kMeshCountLimit = (std::int64_t{1} << 62) - 1;

// Index bounds of one array, already widened to 64 bits.
struct MeshShape {
  int rank = 0;
  std::array<std::int64_t, kMeshMaxRank> lower{};
  std::array<std::int64_t, kMeshMaxRank> upper{};
};

enum class MeshAllocOutcome { ok, too_large, already_allocated, out_of_memory };

// One array slot: unallocated, or one block of floats with its bounds, first index fastest.
class MeshArray {
 public:
  MeshArray(const char* name, int rank) : name_(name), rank_(rank) {}
  MeshArray(const MeshArray&) = delete;
  MeshArray& operator=(const MeshArray&) = delete;
  ~MeshArray() { release(); }

  const char* name() const { return name_; }
  int rank() const { return rank_; }
  bool allocated() const { return allocated_; }

  // Bounds, extent and stride of dimension d (1-based, as lbound/ubound count them).
  std::int64_t lower(int d) const { return lower_[d - 1]; }
  std::int64_t upper(int d) const { return upper_[d - 1]; }
  std::int64_t extent(int d) const { return extent_[d - 1]; }
  std::int64_t stride(int d) const { return stride_[d - 1]; }
  // Number of elements of the block (0 when unallocated).
  std::int64_t size() const { return size_; }

  float* data() { return data_; }
  const float* data() const { return data_; }

  // Element access with the slot's lower bounds; the index count must equal the rank.
  float& operator()(std::int64_t i, std::int64_t j) { return data_[offset({i, j, 0, 0})]; }
  float& operator()(std::int64_t i, std::int64_t j, std::int64_t k) {
    return data_[offset({i, j, k, 0})];
  }
  float& operator()(std::int64_t i, std::int64_t j, std::int64_t k, std::int64_t l) {
    return data_[offset({i, j, k, l})];
  }
  float operator()(std::int64_t i, std::int64_t j) const { return data_[offset({i, j, 0, 0})]; }
  float operator()(std::int64_t i, std::int64_t j, std::int64_t k) const {
    return data_[offset({i, j, k, 0})];
  }
  float operator()(std::int64_t i, std::int64_t j, std::int64_t k, std::int64_t l) const {
    return data_[offset({i, j, k, l})];
  }

  // Gives the block back to its source and leaves the slot unallocated.
  void release();

 private:
  friend MeshAllocOutcome allocate_mesh_array(MeshArray&, const MeshShape&, const MeshMemory&);

  std::int64_t offset(const std::array<std::int64_t, kMeshMaxRank>& idx) const {
    std::int64_t at = 0;
    for (int d = 0; d < rank_; ++d) at += (idx[d] - lower_[d]) * stride_[d];
    return at;
  }

  const char* name_;
  int rank_;
  bool allocated_ = false;
  float* data_ = nullptr;
  std::int64_t size_ = 0;
  std::array<std::int64_t, kMeshMaxRank> lower_{};
  std::array<std::int64_t, kMeshMaxRank> upper_{};
  std::array<std::int64_t, kMeshMaxRank> extent_{};
  std::array<std::int64_t, kMeshMaxRank> stride_{};
  std::function<void(void*)> release_;
};

// Element count of a shape (extents max(0, upper - lower + 1)); false when the count, or any
// partial product along the dimensions, exceeds kMeshCountLimit.
bool mesh_element_count(const MeshShape& shape, std::int64_t& count);

// Allocates one slot: size check, then the already-allocated guard, then 4 * count bytes
// (1 byte when empty) from memory. On any failure the slot is left as it was.
MeshAllocOutcome allocate_mesh_array(MeshArray& slot, const MeshShape& shape,
                                     const MeshMemory& memory);

// Index ranges of the arrays, in terms of ni, nj, nk.
enum class MeshShapeKind {
  nodes,     // 1..ni, 1..nj, 1..nk
  cells,     // 1..ni-1, 1..nj-1, 1..nk-1
  interior,  // 2..ni-1, 2..nj-1, 2..nk-1, 1..3
  coef3,     // 1..ni, 1..nj, 1..nk, 1..4
  jk,        // 1..nj, 1..nk
  ik,        // 1..ni, 1..nk
  ij,        // 1..ni, 1..nj
};

// The bounds of kind evaluated for the given extents, widened before any arithmetic.
MeshShape mesh_shape(MeshShapeKind kind, std::int32_t ni, std::int32_t nj, std::int32_t nk);

// The 93 allocated arrays in allocation order: X(name, rank, group, shape kind).
// clang-format off
#define SURFGEN_MESH_ARRAYS(X)                                                              \
  X(x, 3, 1, nodes) X(y, 3, 1, nodes) X(z, 3, 1, nodes)                                    \
  X(xx, 3, 1, nodes) X(yy, 3, 1, nodes) X(zz, 3, 1, nodes)                                 \
  X(cxep, 3, 2, nodes) X(cynp, 3, 2, nodes) X(cztp, 3, 2, nodes)                           \
  X(xh, 3, 3, cells) X(yh, 3, 3, cells) X(zh, 3, 3, cells)                                 \
  X(qsi1xw, 3, 4, nodes) X(qsi1xs, 3, 4, nodes) X(qsi1xb, 3, 4, nodes)                     \
  X(qsi1yw, 3, 4, nodes) X(qsi1ys, 3, 4, nodes) X(qsi1yb, 3, 4, nodes)                     \
  X(qsi1zw, 3, 4, nodes) X(qsi1zs, 3, 4, nodes) X(qsi1zb, 3, 4, nodes)                     \
  X(qsi2xw, 3, 4, nodes) X(qsi2xs, 3, 4, nodes) X(qsi2xb, 3, 4, nodes)                     \
  X(qsi2yw, 3, 4, nodes) X(qsi2ys, 3, 4, nodes) X(qsi2yb, 3, 4, nodes)                     \
  X(qsi2zw, 3, 4, nodes) X(qsi2zs, 3, 4, nodes) X(qsi2zb, 3, 4, nodes)                     \
  X(qsi3xw, 3, 4, nodes) X(qsi3xs, 3, 4, nodes) X(qsi3xb, 3, 4, nodes)                     \
  X(qsi3yw, 3, 4, nodes) X(qsi3ys, 3, 4, nodes) X(qsi3yb, 3, 4, nodes)                     \
  X(qsi3zw, 3, 4, nodes) X(qsi3zs, 3, 4, nodes) X(qsi3zb, 3, 4, nodes)                     \
  X(rjacbw, 3, 4, nodes) X(rjacbs, 3, 4, nodes) X(rjacbb, 3, 4, nodes)                     \
  X(vol, 3, 5, nodes)                                                                       \
  X(xqsw, 3, 5, nodes) X(xqss, 3, 5, nodes) X(xqsb, 3, 5, nodes)                           \
  X(xetw, 3, 5, nodes) X(xets, 3, 5, nodes) X(xetb, 3, 5, nodes)                           \
  X(xzew, 3, 5, nodes) X(xzes, 3, 5, nodes) X(xzeb, 3, 5, nodes)                           \
  X(yqsw, 3, 5, nodes) X(yqss, 3, 5, nodes) X(yqsb, 3, 5, nodes)                           \
  X(yetw, 3, 5, nodes) X(yets, 3, 5, nodes) X(yetb, 3, 5, nodes)                           \
  X(yzew, 3, 5, nodes) X(yzes, 3, 5, nodes) X(yzeb, 3, 5, nodes)                           \
  X(zqsw, 3, 5, nodes) X(zqss, 3, 5, nodes) X(zqsb, 3, 5, nodes)                           \
  X(zetw, 3, 5, nodes) X(zets, 3, 5, nodes) X(zetb, 3, 5, nodes)                           \
  X(zzew, 3, 5, nodes) X(zzes, 3, 5, nodes) X(zzeb, 3, 5, nodes)                           \
  X(cofxp, 4, 6, interior) X(cofxm, 4, 6, interior) X(cofyp, 4, 6, interior)               \
  X(cofym, 4, 6, interior) X(cofzp, 4, 6, interior) X(cofzm, 4, 6, interior)               \
  X(cof3x, 4, 7, coef3) X(cof3y, 4, 7, coef3) X(cof3z, 4, 7, coef3)                        \
  X(areaw, 2, 8, jk) X(areae, 2, 8, jk)                                                     \
  X(arean, 2, 9, ik) X(areas, 2, 9, ik) X(r, 2, 9, ij)                                      \
  X(xm1, 2, 10, ij) X(xm2, 2, 10, ij) X(ym1, 2, 10, ij) X(ym2, 2, 10, ij)                  \
  X(zm1, 2, 10, ij) X(zm2, 2, 10, ij) X(zm3, 2, 10, ij) X(zm4, 2, 10, ij)                  \
  X(zm5, 2, 11, jk)
// clang-format on

// The module's variables. ni, nj, nk are the only inputs of alloc_malha; the other scalars are
// kept for the solver code and never used here.
struct DefMalha {
  std::int32_t ni = 0, nj = 0, nk = 0;
  std::int32_t nim1 = 0, njm1 = 0, nkm1 = 0;
  std::int32_t imin = 0, jmin = 0, kmin = 0;
  std::int32_t klic = 0;
  float zmax = 0.0f, cofz = 0.0f;

#define SURFGEN_MESH_SLOT(name, rank, group, kind) MeshArray name{#name, rank};
  SURFGEN_MESH_ARRAYS(SURFGEN_MESH_SLOT)
#undef SURFGEN_MESH_SLOT
  MeshArray nc{"nc", 2};  // the 94th slot; alloc_malha never gives it storage
};

extern DefMalha def_malha;

// One entry of the allocation table.
struct MeshSlotEntry {
  MeshArray DefMalha::*slot;
  int group;
  MeshShapeKind kind;
};

// The 93 allocated slots in allocation order (nc is not among them).
std::span<const MeshSlotEntry> mesh_slot_table();

// Releases every block of def_malha and zeroes its scalars: the state at program start.
void reset_def_malha();

// Allocates groups 1 to 11 from def_malha's ni, nj, nk and writes the " status=" line after
// group 3. A failure in group 1 stops the run (exit status 1 with its report); failures in
// later groups only skip the rest of their group.
Status alloc_malha(Console& console, const MeshMemory& memory = system_mesh_memory());

}  // namespace surfgen
