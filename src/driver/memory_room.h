#pragma once
// How much more memory this process may take: the least of what its memory cgroup, its
// address-space and data limits, and the machine (available memory plus free swap) leave.
// Arrays whose pages are only touched later must be checked against it before they are
// allocated, or a cgroup's limit kills the run instead of refusing the memory.

#include <cstdint>
#include <string>
#include <vector>

namespace surfgen {

inline constexpr std::uint64_t kNoLimit = UINT64_MAX;

// What the room is computed from, as the system gives it.
struct MemorySources {
  // Limit and usage of the memory cgroup and each group above it, as the text of memory.max
  // and memory.current (or memory.limit_in_bytes and memory.usage_in_bytes); absent ones left out.
  struct Level {
    std::string limit;
    std::string usage;
  };
  std::vector<Level> cgroup;
  std::string meminfo;  // /proc/meminfo
  std::string status;   // /proc/self/status (VmSize, VmData)
  std::uint64_t rlimit_as = kNoLimit;
  std::uint64_t rlimit_data = kNoLimit;
};

// The room the sources leave, in bytes; kNoLimit when none of them limits.
std::uint64_t memory_room(const MemorySources& sources);

// The sources of this process.
MemorySources read_memory_sources();

}  // namespace surfgen
