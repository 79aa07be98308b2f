/*
 * Works out how many bytes the process may still take, in two steps: read_memory_sources gathers
 * the raw texts and limits from the system, and memory_room computes the least room from them
 * without touching the system, so it can be tested with made-up sources. Throughout, kNoLimit
 * stands for both unlimited and unknown, which lets a source that cannot be read drop out of the
 * minimum.
 */
#include "driver/memory_room.h"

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
  // Parsing stops at the first character that is not a digit, so a line feed or " kB" may follow.
  // A number too large for 64 bits also gives kNoLimit.
  return r.ec == std::errc() && r.ptr != text.data() ? n : kNoLimit;
}

// The value of "key:" in a file of "Key:   value kB" lines, in bytes; kNoLimit when absent.
std::uint64_t kib_field(const std::string& text, std::string_view key) {
  for (const std::string_view line : lines_of(text)) {
    // The size test keeps line[key.size()] in range, and the colon makes the whole name match, not
    // just its beginning.
    if (line.size() > key.size() && line.substr(0, key.size()) == key && line[key.size()] == ':') {
      std::uint64_t kib = leading_number(line.substr(key.size() + 1));
      // Keeps the multiplication by 1024 from wrapping round to a small number.
      if (kib == kNoLimit || kib > kNoLimit / 1024) return kNoLimit;
      return kib * 1024;
    }
  }
  return kNoLimit;
}

// An unknown usage counts as 0, leaving the full limit. Usage beyond the limit gives 0, where a
// plain subtraction would wrap to a huge room.
std::uint64_t left_of(std::uint64_t limit, std::uint64_t used) {
  if (limit == kNoLimit) return kNoLimit;
  if (used == kNoLimit) used = 0;
  return used >= limit ? 0 : limit - used;
}

std::uint64_t soft_limit(int resource) {
  rlimit r{};
  if (::getrlimit(resource, &r) != 0 || r.rlim_cur == RLIM_INFINITY) return kNoLimit;
  return static_cast<std::uint64_t>(r.rlim_cur);
}

// The cgroup levels from the process's group up to the root: the v2 group ("0::/path") under
// /sys/fs/cgroup, the v1 memory group ("N:memory:/path") under /sys/fs/cgroup/memory.
void add_cgroup_levels(const std::string& cgroups, std::vector<MemorySources::Level>& levels) {
  for (const std::string_view text : lines_of(cgroups)) {
    const std::string line(text);
    const std::size_t c1 = line.find(':');
    const std::size_t c2 = c1 == std::string::npos ? c1 : line.find(':', c1 + 1);
    if (c2 == std::string::npos) continue;
    const std::string controllers = line.substr(c1 + 1, c2 - c1 - 1);
    // Runs to the end of the line, so a path that itself contains colons stays whole.
    std::string path = line.substr(c2 + 1);
    std::string root, limit_file, usage_file;
    if (line.compare(0, c1, "0") == 0 && controllers.empty()) {
      root = "/sys/fs/cgroup";
      limit_file = "/memory.max";
      usage_file = "/memory.current";
    } else if (("," + controllers + ",").find(",memory,") != std::string::npos) {
      // The commas put around both list and name make the match whole: "cpu,memory" is accepted, a
      // longer name containing "memory" is not.
      root = "/sys/fs/cgroup/memory";
      limit_file = "/memory.limit_in_bytes";
      usage_file = "/memory.usage_in_bytes";
    } else {
      continue;
    }
    // For "/a/b" this reads /a/b, /a and then the root, where path is empty.
    for (;;) {
      while (!path.empty() && path.back() == '/') path.pop_back();
      MemorySources::Level level{read_small_file(root + path + limit_file),
                                 read_small_file(root + path + usage_file)};
      if (!level.limit.empty()) levels.push_back(level);
      if (path.empty()) break;
      // Relies on the path starting with '/': without one, rfind gives npos and erase throws.
      path.erase(path.rfind('/'));
    }
  }
}

}  // namespace

std::uint64_t memory_room(const MemorySources& s) {
  std::uint64_t room = kNoLimit;
  for (const MemorySources::Level& level : s.cgroup) {
    // A group's limit also covers the groups below it, so the tightest level decides.
    room = std::min(room, left_of(leading_number(level.limit), leading_number(level.usage)));
  }
  room = std::min(room, left_of(s.rlimit_as, kib_field(s.status, "VmSize")));
  room = std::min(room, left_of(s.rlimit_data, kib_field(s.status, "VmData")));
  const std::uint64_t available = kib_field(s.meminfo, "MemAvailable");
  if (available != kNoLimit) {
    const std::uint64_t swap = kib_field(s.meminfo, "SwapFree");
    // The swap added is capped at kNoLimit - available, so the sum cannot overflow.
    const std::uint64_t machine =
        swap == kNoLimit ? available : available + std::min(swap, kNoLimit - available);
    room = std::min(room, machine);
  }
  return room;
}

MemorySources read_memory_sources() {
  MemorySources s;
  add_cgroup_levels(read_small_file("/proc/self/cgroup"), s.cgroup);
  s.meminfo = read_small_file("/proc/meminfo");
  s.status = read_small_file("/proc/self/status");
  s.rlimit_as = soft_limit(RLIMIT_AS);
  s.rlimit_data = soft_limit(RLIMIT_DATA);
  return s;
}

}  // namespace surfgen
