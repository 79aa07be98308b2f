#include "support/memory_room.h"

#include <malloc.h>
#include <pthread.h>
#include <sys/resource.h>

#include <algorithm>
#include <charconv>
#include <string_view>

#include "support/small_file.h"

namespace surfgen {
namespace {

// The unsigned number at the start of text (after blanks), or kNoLimit when there is none
// ("max" included).
std::uint64_t leading_number(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  std::uint64_t n = 0;
  auto r = std::from_chars(text.data(), text.data() + text.size(), n);
  return r.ec == std::errc() && r.ptr != text.data() ? n : kNoLimit;
}

// The value of "key:" in a file of "Key:   value kB" lines, in bytes; kNoLimit when absent.
std::uint64_t kib_field(const std::string& text, std::string_view key) {
  for (const std::string_view line : lines_of(text)) {
    if (line.size() > key.size() && line.substr(0, key.size()) == key && line[key.size()] == ':') {
      std::uint64_t kib = leading_number(line.substr(key.size() + 1));
      if (kib == kNoLimit || kib > kNoLimit / 1024) return kNoLimit;
      return kib * 1024;
    }
  }
  return kNoLimit;
}

// The value of "key N" in a memory.stat, or kNoLimit when absent.
std::uint64_t stat_field(const std::string& text, std::string_view key) {
  for (const std::string_view line : lines_of(text)) {
    if (line.size() > key.size() && line.substr(0, key.size()) == key && line[key.size()] == ' ') {
      return leading_number(line.substr(key.size() + 1));
    }
  }
  return kNoLimit;
}

std::uint64_t left_of(std::uint64_t limit, std::uint64_t used) {
  if (limit == kNoLimit) return kNoLimit;
  if (used == kNoLimit) used = 0;
  return used >= limit ? 0 : limit - used;
}

std::uint64_t plus(std::uint64_t a, std::uint64_t b) { return a > kNoLimit - b ? kNoLimit : a + b; }

std::uint64_t times(std::uint64_t a, std::uint64_t n) {
  return n != 0 && a > kNoLimit / n ? kNoLimit : a * n;
}

// What a group's usage holds that the process cannot have: its pages less the file pages on
// the inactive list, which the kernel reclaims before it refuses the group memory (v1 counts
// the whole subtree as total_inactive_file). A usage that cannot be read is at least what
// this process holds itself.
std::uint64_t group_used(const MemorySources::Level& level, const std::string& status) {
  std::uint64_t used = leading_number(level.usage);
  if (used == kNoLimit) return kib_field(status, "VmRSS");
  std::uint64_t inactive = stat_field(level.stat, "total_inactive_file");
  if (inactive == kNoLimit) inactive = stat_field(level.stat, "inactive_file");
  if (inactive == kNoLimit) return used;
  return inactive >= used ? 0 : used - inactive;
}

std::uint64_t soft_limit(int resource) {
  rlimit r{};
  if (::getrlimit(resource, &r) != 0 || r.rlim_cur == RLIM_INFINITY) return kNoLimit;
  return static_cast<std::uint64_t>(r.rlim_cur);
}

}  // namespace

MemoryRoom memory_room(const MemorySources& s) {
  MemoryRoom room;
  for (const MemorySources::Level& level : s.cgroup) {
    room.resident =
        std::min(room.resident, left_of(leading_number(level.limit), group_used(level, s.status)));
  }
  const std::uint64_t available = kib_field(s.meminfo, "MemAvailable");
  if (available != kNoLimit) {
    const std::uint64_t swap = kib_field(s.meminfo, "SwapFree");
    room.resident = std::min(room.resident, swap == kNoLimit ? available : plus(available, swap));
  }
  room.address = std::min(left_of(s.rlimit_as, kib_field(s.status, "VmSize")),
                          left_of(s.rlimit_data, kib_field(s.status, "VmData")));
  return room;
}

std::vector<MemorySources::Level> cgroup_levels(const std::string& proc_cgroup,
                                                const std::string& root) {
  std::vector<MemorySources::Level> levels;
  for (const std::string_view text : lines_of(proc_cgroup)) {
    const std::string line(text);
    const std::size_t c1 = line.find(':');
    const std::size_t c2 = c1 == std::string::npos ? c1 : line.find(':', c1 + 1);
    if (c2 == std::string::npos) continue;
    const std::string controllers = line.substr(c1 + 1, c2 - c1 - 1);
    std::string path = line.substr(c2 + 1);
    std::string base, limit_file, usage_file;
    if (line.compare(0, c1, "0") == 0 && controllers.empty()) {
      base = root;
      limit_file = "/memory.max";
      usage_file = "/memory.current";
    } else if (("," + controllers + ",").find(",memory,") != std::string::npos) {
      base = root + "/memory";
      limit_file = "/memory.limit_in_bytes";
      usage_file = "/memory.usage_in_bytes";
    } else {
      continue;
    }
    for (;;) {
      while (!path.empty() && path.back() == '/') path.pop_back();
      const std::string dir = base + path;
      MemorySources::Level level{read_small_file(dir + limit_file),
                                 read_small_file(dir + usage_file),
                                 read_small_file(dir + "/memory.stat")};
      if (!level.limit.empty()) levels.push_back(std::move(level));
      if (path.empty()) break;
      path.erase(path.rfind('/'));
    }
  }
  return levels;
}

MemorySources read_memory_sources() {
  MemorySources s;
  s.cgroup = cgroup_levels(read_small_file("/proc/self/cgroup"), "/sys/fs/cgroup");
  s.meminfo = read_small_file("/proc/meminfo");
  s.status = read_small_file("/proc/self/status");
  s.rlimit_as = soft_limit(RLIMIT_AS);
  s.rlimit_data = soft_limit(RLIMIT_DATA);
  return s;
}

std::uint64_t thread_stack_bytes() {
  pthread_attr_t attr;
  std::size_t size = 8u << 20;
  if (::pthread_getattr_default_np(&attr) == 0) {
    ::pthread_attr_getstacksize(&attr, &size);
    ::pthread_attr_destroy(&attr);
  }
  return size;
}

bool fits_in_room(std::uint64_t arrays, int threads, const MemoryRoom& room) {
  const std::uint64_t n = static_cast<std::uint64_t>(std::max(threads, 1));
  const std::uint64_t resident = plus(plus(arrays, kBaseNeed), times(kThreadBuffers, n));
  const std::uint64_t address = plus(resident, times(thread_stack_bytes(), n));
  return resident <= room.resident && address <= room.address;
}

int threads_in_room(std::uint64_t arrays, int threads, const MemoryRoom& room) {
  if (!fits_in_room(arrays, 1, room)) return 0;
  int lo = 1, hi = std::max(threads, 1);
  while (lo < hi) {  // the most that fit: fits_in_room only grows with the count
    const int mid = lo + (hi - lo + 1) / 2;
    if (fits_in_room(arrays, mid, room)) {
      lo = mid;
    } else {
      hi = mid - 1;
    }
  }
  return lo;
}

Status fit_threads_in_room(std::uint64_t arrays, int& threads) {
  const int fit = threads_in_room(arrays, threads, memory_room(read_memory_sources()));
  if (fit == 0) return allocation_refused();
  threads = fit;
  return Status::ok();
}

Status check_memory_room(std::uint64_t arrays, int threads) {
  if (!fits_in_room(arrays, threads, memory_room(read_memory_sources()))) {
    return allocation_refused();
  }
  return Status::ok();
}

void bound_malloc_arenas() {
  if (soft_limit(RLIMIT_AS) != kNoLimit) ::mallopt(M_ARENA_MAX, 1);
}

}  // namespace surfgen
