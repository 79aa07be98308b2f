/*
 * Gives the arrays of the global def_malha their storage, driven by one table of slot, group and
 * shape kind. For each entry alloc_malha turns the kind and ni, nj, nk into bounds, and
 * allocate_mesh_array checks the size, requests a block and records bounds and strides. The
 * extents must be set before that call, and slots that already hold blocks must be released first,
 * or group 1 stops the run.
 */
#include "mesh/talvo_mod.h"

#include <cstdlib>
#include <initializer_list>
#include <string>

#include "support/free_line.h"

namespace surfgen {

DefMalha def_malha;

namespace {

constexpr std::int32_t kStatusFailed = 5014;

// Worded as the solver family's own runtime reports these failures.
constexpr const char* kTooLargeReport =
    "Integer overflow when calculating the amount of memory to allocate";
constexpr const char* kAlreadyAllocatedWhere = "At line 49 of file talvo_mod";

// alloc_malha walks this table with a single cursor, so the entries of a group must be adjacent
// and the groups must ascend from 1.
constexpr MeshSlotEntry kSlotTable[] = {
#define SURFGEN_MESH_ENTRY(name, rank, group, kind) {&DefMalha::name, group, MeshShapeKind::kind},
    SURFGEN_MESH_ARRAYS(SURFGEN_MESH_ENTRY)
#undef SURFGEN_MESH_ENTRY
};

// Must equal the highest group in the table; entries of a higher group would not be reached.
constexpr int kLastGroup = 11;

}  // namespace

const MeshMemory& system_mesh_memory() {
  static const MeshMemory memory{[](std::size_t bytes) { return std::malloc(bytes); },
                                 [](void* block) { std::free(block); }};
  return memory;
}

// On an unallocated slot this hands nothing back and only resets the fields, so repeated calls are
// harmless.
void MeshArray::release() {
  if (allocated_ && release_) release_(data_);
  allocated_ = false;
  data_ = nullptr;
  size_ = 0;
  lower_ = upper_ = extent_ = stride_ = {};
  release_ = nullptr;
}

bool mesh_element_count(const MeshShape& shape, std::int64_t& count) {
  std::int64_t n = 1;
  for (int d = 0; d < shape.rank; ++d) {
    std::int64_t e = shape.upper[d] - shape.lower[d] + 1;
    // An inverted range counts as empty: cells with ni = 0 runs 1..-1, which gives -1 and becomes
    // 0.
    if (e < 0) e = 0;
    // Division keeps the check itself from overflowing; a later zero extent does not undo it.
    if (e != 0 && n > kMeshCountLimit / e) return false;
    n *= e;
  }
  // Written only on success; a caller's count is unchanged when the limit is passed.
  count = n;
  return true;
}

MeshAllocOutcome allocate_mesh_array(MeshArray& slot, const MeshShape& shape,
                                     const MeshMemory& memory) {
  std::int64_t count = 0;
  if (!mesh_element_count(shape, count)) return MeshAllocOutcome::too_large;
  if (slot.allocated_) return MeshAllocOutcome::already_allocated;

  // Below the count limit 4 * count cannot overflow; an empty array still gets a block.
  const std::size_t bytes = count == 0 ? 1 : static_cast<std::size_t>(count) * sizeof(float);
  void* block = memory.request(bytes);
  if (block == nullptr) return MeshAllocOutcome::out_of_memory;

  slot.allocated_ = true;
  slot.data_ = static_cast<float*>(block);
  slot.size_ = count;
  // The slot keeps its own copy of the release function, so the block returns to its source even
  // if the MeshMemory object is gone.
  slot.release_ = memory.release;
  // Each stride is the product of the earlier extents. Bounds 1..4, 1..3, 1..2 give 1, 4, 12, so
  // element (2, 3, 1) lies at offset 1 + 8 + 0 = 9.
  std::int64_t stride = 1;
  for (int d = 0; d < kMeshMaxRank; ++d) {
    const bool used = d < shape.rank;
    const std::int64_t e = used ? shape.upper[d] - shape.lower[d] + 1 : 0;
    slot.lower_[d] = used ? shape.lower[d] : 0;
    slot.upper_[d] = used ? shape.upper[d] : 0;
    slot.extent_[d] = e > 0 ? e : 0;
    slot.stride_[d] = used ? stride : 0;
    stride *= slot.extent_[d];
  }
  return MeshAllocOutcome::ok;
}

MeshShape mesh_shape(MeshShapeKind kind, std::int32_t ni, std::int32_t nj, std::int32_t nk) {
  const std::int64_t i = ni, j = nj, k = nk;
  MeshShape s;
  // The rank comes from the length of lo, so both lists need the same length, at most
  // kMeshMaxRank.
  auto set = [&s](std::initializer_list<std::int64_t> lo, std::initializer_list<std::int64_t> up) {
    s.rank = static_cast<int>(lo.size());
    int d = 0;
    for (std::int64_t v : lo) s.lower[d++] = v;
    d = 0;
    for (std::int64_t v : up) s.upper[d++] = v;
  };
  switch (kind) {
    case MeshShapeKind::nodes:
      set({1, 1, 1}, {i, j, k});
      break;
    case MeshShapeKind::cells:
      set({1, 1, 1}, {i - 1, j - 1, k - 1});
      break;
    case MeshShapeKind::interior:
      set({2, 2, 2, 1}, {i - 1, j - 1, k - 1, 3});
      break;
    case MeshShapeKind::coef3:
      set({1, 1, 1, 1}, {i, j, k, 4});
      break;
    case MeshShapeKind::jk:
      set({1, 1}, {j, k});
      break;
    case MeshShapeKind::ik:
      set({1, 1}, {i, k});
      break;
    case MeshShapeKind::ij:
      set({1, 1}, {i, j});
      break;
  }
  return s;
}

std::span<const MeshSlotEntry> mesh_slot_table() { return kSlotTable; }

void reset_def_malha() {
  DefMalha& m = def_malha;
  for (const MeshSlotEntry& e : kSlotTable) (m.*e.slot).release();
  // nc is not in the table, so the loop above does not reach it.
  m.nc.release();
  m.ni = m.nj = m.nk = 0;
  m.nim1 = m.njm1 = m.nkm1 = 0;
  m.imin = m.jmin = m.kmin = 0;
  m.klic = 0;
  m.zmax = m.cofz = 0.0f;
}

Status alloc_malha(Console& console, const MeshMemory& memory) {
  DefMalha& m = def_malha;
  std::int32_t status = 0;
  std::span<const MeshSlotEntry> table = kSlotTable;
  // Runs on across the groups and is not reset between them.
  std::size_t next = 0;

  for (int group = 1; group <= kLastGroup; ++group) {
    bool failed = false;
    for (; next < table.size() && table[next].group == group; ++next) {
      // Skipping instead of breaking moves the cursor past the failed group; otherwise the next
      // group would meet an entry that is not its own and allocate nothing.
      if (failed) continue;  // the rest of a failed group is skipped
      MeshArray& slot = m.*table[next].slot;
      const MeshAllocOutcome outcome =
          allocate_mesh_array(slot, mesh_shape(table[next].kind, m.ni, m.nj, m.nk), memory);
      if (outcome == MeshAllocOutcome::ok) continue;
      // Returning here leaves the group's earlier arrays allocated: if z fails, x and y keep their
      // blocks.
      if (group == 1) {
        switch (outcome) {
          case MeshAllocOutcome::too_large:
            return Status::fail(kExitStopped, kTooLargeReport);
          case MeshAllocOutcome::already_allocated:
            return Status::fail(kExitStopped,
                                std::string(kAlreadyAllocatedWhere) +
                                    "\nAttempting to allocate already allocated variable '" +
                                    slot.name() + "'");
          default:
            return allocation_refused();
        }
      }
      failed = true;
    }
    // Set afresh for each group, so the line after group 3 tells of that group alone: a failure in
    // group 2 followed by a clean group 3 prints 0.
    if (group >= 2) status = failed ? kStatusFailed : 0;
    if (group == 3) console.line(FreeLine().text("status=").integer(status).str());
  }
  // This is also reached after failures in groups 2 to 11, so only allocated() tells whether a
  // given slot has storage.
  return Status::ok();
}

}  // namespace surfgen
