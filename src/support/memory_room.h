#pragma once
// How much more memory this process may take: the least of what its memory cgroup, its
// address-space and data limits, and the machine (available memory plus free swap) leave.
// Arrays whose pages are only touched later must be checked against it before they are
// allocated, or a cgroup's limit kills the process instead of refusing the memory.

#include <cstdint>
#include <string>
#include <vector>

#include "support/status.h"

namespace surfgen {

inline constexpr std::uint64_t kNoLimit = UINT64_MAX;

// What the room is computed from, as the system gives it.
struct MemorySources {
  // Limit, usage and statistics of the memory cgroup and of each group above it: the text of
  // memory.max, memory.current and memory.stat (v1: memory.limit_in_bytes,
  // memory.usage_in_bytes, memory.stat); levels without a limit file are left out.
  struct Level {
    std::string limit;
    std::string usage;
    std::string stat;
  };
  std::vector<Level> cgroup;
  std::string meminfo;  // /proc/meminfo
  std::string status;   // /proc/self/status (VmSize, VmData, VmRSS)
  std::uint64_t rlimit_as = kNoLimit;
  std::uint64_t rlimit_data = kNoLimit;
};

// The room, in bytes (kNoLimit where nothing limits): of memory the process may touch (its
// cgroups, the machine) and of address space it may map (RLIMIT_AS, RLIMIT_DATA).
struct MemoryRoom {
  std::uint64_t resident = kNoLimit;
  std::uint64_t address = kNoLimit;
};

MemoryRoom memory_room(const MemorySources& sources);

// The levels of the memory cgroups that proc_cgroup (the text of /proc/self/cgroup) names, the
// process's own group first and then each one above it: the v2 group ("0::/path") under root,
// the v1 memory group ("N:memory:/path") under root/memory.
std::vector<MemorySources::Level> cgroup_levels(const std::string& proc_cgroup,
                                                const std::string& root);

// The sources of this process (its cgroups under /sys/fs/cgroup).
MemorySources read_memory_sources();

// What a process needs beyond its large arrays: per thread its buffers and, of address space,
// its stack; once, the console, the output buffers and what the libraries hold.
inline constexpr std::uint64_t kThreadBuffers = std::uint64_t{4} << 20;
inline constexpr std::uint64_t kBaseNeed = std::uint64_t{16} << 20;

// The stack a new thread is given (the process's default thread attributes).
std::uint64_t thread_stack_bytes();

// Whether arrays of that many bytes, and what threads threads need beyond them, fit in room.
bool fits_in_room(std::uint64_t arrays, int threads, const MemoryRoom& room);

// How many of threads threads fit in room beside arrays of that many bytes: 0 when not even
// one does.
int threads_in_room(std::uint64_t arrays, int threads, const MemoryRoom& room);

// allocation_refused() when arrays of that many bytes would not fit beside what threads
// threads need in this process's room, so that the request is never made.
Status check_memory_room(std::uint64_t arrays, int threads);

// The same for work that can be shared by fewer threads: allocation_refused() only when the
// arrays do not fit beside one thread; otherwise threads is lowered to the count that fits, so
// that whether the run goes on does not depend on how many threads it was given.
Status fit_threads_in_room(std::uint64_t arrays, int& threads);

// With an address-space limit, malloc is kept to its main arena: each further arena maps
// 64 MiB (128 MiB while it is placed) of address space, so that without the bound a refusal
// would depend on how many threads happened to allocate. Called once, before threads start.
void bound_malloc_arenas();

}  // namespace surfgen
