/*
 * Feeds memory_room made-up sources with known answers, then runs it once on the real sources of
 * the test process. The table isolates one source at a time or sets several against each other, so
 * a wrong minimum, unit or overflow shows under the case's name.
 */
#include "driver/memory_room.h"

#include <gtest/gtest.h>

namespace surfgen {
namespace {

constexpr std::uint64_t kGiB = std::uint64_t{1} << 30;

// In GiB, 8 are available and 1 of swap is free, which makes the 9 expected below.
const char* const kMeminfo =
    "MemTotal:       24680700 kB\nMemFree:        19369556 kB\n"
    "MemAvailable:    8388608 kB\nSwapTotal:       2097152 kB\nSwapFree:        1048576 kB\n";
// VmSize is 1 GiB and VmData half a GiB.
const char* const kStatus = "Name:\tsurfgen\nVmSize:\t  1048576 kB\nVmData:\t   524288 kB\n";

// The least of every source wins; sources that do not limit are passed over.
TEST(MemoryRoom, IsTheLeastThatAnySourceLeaves) {
  struct Case {
    const char* name;
    MemorySources sources;
    std::uint64_t room;
  };
  // Sources are filled by position: cgroup levels, meminfo, status, address-space limit, data
  // limit. With 3 GiB of address space and 1 GiB in use, 2 GiB remain.
  const Case cases[] = {
      {"nothing known", {}, kNoLimit},
      {"available memory plus free swap", {{}, kMeminfo, kStatus}, 9 * kGiB},
      {"no swap line", {{}, "MemAvailable: 1048576 kB\n", ""}, kGiB},
      {"cgroup v2 limit less its usage",
       {{{"2147483648\n", "1073741824\n"}}, kMeminfo, kStatus},
       kGiB},
      {"the tighter of two levels",
       {{{"max\n", "5\n"}, {"3221225472\n", "0\n"}}, "", ""},
       3 * kGiB},
      {"usage beyond the limit leaves nothing", {{{"100\n", "200\n"}}, "", ""}, 0},
      {"v1 'unlimited'",
       {{{"9223372036854771712\n", "5002960896\n"}}, "", ""},
       9223372036854771712u - 5002960896u},
      {"address space less VmSize", {{}, "", kStatus, 3 * kGiB}, 2 * kGiB},
      {"data limit less VmData", {{}, "", kStatus, kNoLimit, kGiB}, kGiB / 2},
      {"a limit already exceeded", {{}, "", kStatus, kGiB / 2}, 0},
  };
  for (const Case& c : cases) EXPECT_EQ(memory_room(c.sources), c.room) << c.name;
}

// The running process: its own limits read, and room for a small array at least.
TEST(MemoryRoom, ThisProcessHasRoomForAFewMegabytes) {
  // 64 shifted by 20 bits is 64 MiB.
  EXPECT_GT(memory_room(read_memory_sources()), std::uint64_t{64} << 20);
}

}  // namespace
}  // namespace surfgen
