#include "support/memory_room.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <thread>
#include <vector>

#include "support/scratch_dir.h"
#include "support/small_file.h"

namespace surfgen {
namespace {

constexpr std::uint64_t kMiB = std::uint64_t{1} << 20;
constexpr std::uint64_t kGiB = std::uint64_t{1} << 30;

const char* const kMeminfo =
    "MemTotal:       24680700 kB\nMemFree:        19369556 kB\n"
    "MemAvailable:    8388608 kB\nSwapTotal:       2097152 kB\nSwapFree:        1048576 kB\n";
const char* const kStatus =
    "Name:\tsurfgen\nVmSize:\t  1048576 kB\nVmData:\t   524288 kB\nVmRSS:\t   262144 kB\n";

MemorySources::Level level(const char* limit, const char* usage, const char* stat = "") {
  return {limit, usage, stat};
}

// The least of every source wins; sources that do not limit are passed over. Memory the
// process may touch and address space it may map are separate rooms.
TEST(MemoryRoom, IsTheLeastThatAnySourceLeaves) {
  struct Case {
    const char* name;
    MemorySources sources;
    std::uint64_t resident, address;
  };
  const Case cases[] = {
      {"nothing known", {}, kNoLimit, kNoLimit},
      {"available memory plus free swap", {{}, kMeminfo, kStatus}, 9 * kGiB, kNoLimit},
      {"no swap line", {{}, "MemAvailable: 1048576 kB\n", ""}, kGiB, kNoLimit},
      {"cgroup v2 limit less its usage",
       {{level("2147483648\n", "1073741824\n")}, kMeminfo, kStatus},
       kGiB,
       kNoLimit},
      {"the tighter of two levels",
       {{level("max\n", "5\n"), level("3221225472\n", "0\n")}, "", ""},
       3 * kGiB,
       kNoLimit},
      {"usage beyond the limit leaves nothing", {{level("100\n", "200\n")}, "", ""}, 0, kNoLimit},
      {"v1 'unlimited'",
       {{level("9223372036854771712\n", "5002960896\n")}, "", ""},
       9223372036854771712u - 5002960896u,
       kNoLimit},
      // Page cache the kernel takes back before it refuses the group is room.
      {"v2 inactive file pages are room",
       {{level("2147483648\n", "2000000000\n",
               "anon 1000\nfile 1999999000\nactive_file 999999000\ninactive_file 1000000000\n")},
        "",
        ""},
       2147483648u - 1000000000u,
       kNoLimit},
      {"v1 counts the subtree's inactive file pages",
       {{level("2147483648\n", "2000000000\n",
               "cache 1\ninactive_file 10\ntotal_inactive_file 1000000000\n")},
        "",
        ""},
       2147483648u - 1000000000u,
       kNoLimit},
      {"more inactive than used leaves the limit",
       {{level("1000\n", "50\n", "inactive_file 70\n")}, "", ""},
       1000,
       kNoLimit},
      // A group's usage is at least what this process holds.
      {"usage that cannot be read",
       {{level("1073741824\n", "")}, "", kStatus},
       kGiB - 256 * kMiB,
       kNoLimit},
      {"address space less VmSize", {{}, "", kStatus, 3 * kGiB}, kNoLimit, 2 * kGiB},
      {"data limit less VmData", {{}, "", kStatus, kNoLimit, kGiB}, kNoLimit, kGiB / 2},
      {"the tighter of the two limits", {{}, "", kStatus, 3 * kGiB, kGiB}, kNoLimit, kGiB / 2},
      {"a limit already exceeded", {{}, "", kStatus, kGiB / 2}, kNoLimit, 0},
  };
  for (const Case& c : cases) {
    const MemoryRoom room = memory_room(c.sources);
    EXPECT_EQ(room.resident, c.resident) << c.name;
    EXPECT_EQ(room.address, c.address) << c.name;
  }
}

void put(const std::filesystem::path& path, const std::string& text) {
  std::filesystem::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

// The process's group and each group above it are read, in v2 and in v1 trees under a given
// root; the tightest group decides, wherever it stands.
TEST(MemoryRoom, ReadsTheOwnGroupAndEveryGroupAboveIt) {
  ScratchDir root;
  const std::filesystem::path r = root.path();
  // v2: /jobs/run7; the limit is on /jobs, the group itself has none ("max").
  put(r / "jobs/memory.max", "1073741824\n");
  put(r / "jobs/memory.current", "536870912\n");
  put(r / "jobs/memory.stat", "inactive_file 268435456\n");
  put(r / "jobs/run7/memory.max", "max\n");
  put(r / "jobs/run7/memory.current", "4096\n");
  // v1: /batch/a/b, the limit two groups up.
  put(r / "memory/memory.limit_in_bytes", "9223372036854771712\n");
  put(r / "memory/memory.usage_in_bytes", "1\n");
  put(r / "memory/batch/memory.limit_in_bytes", "2147483648\n");
  put(r / "memory/batch/memory.usage_in_bytes", "1073741824\n");
  put(r / "memory/batch/a/memory.limit_in_bytes", "9223372036854771712\n");
  put(r / "memory/batch/a/memory.usage_in_bytes", "100\n");
  put(r / "memory/batch/a/b/memory.limit_in_bytes", "9223372036854771712\n");
  put(r / "memory/batch/a/b/memory.usage_in_bytes", "100\n");

  const std::vector<MemorySources::Level> v2 = cgroup_levels("0::/jobs/run7\n", r.string());
  ASSERT_EQ(v2.size(), 2u);
  EXPECT_EQ(v2[0].limit, "max\n");
  EXPECT_EQ(v2[1].limit, "1073741824\n");
  MemorySources s;
  s.cgroup = v2;
  EXPECT_EQ(memory_room(s).resident, kGiB - (kGiB / 2 - kGiB / 4));

  const std::vector<MemorySources::Level> v1 =
      cgroup_levels("5:cpu:/elsewhere\n4:memory,hugetlb:/batch/a/b/\n", r.string());
  ASSERT_EQ(v1.size(), 4u);  // b, a, batch and the root
  s.cgroup = v1;
  EXPECT_EQ(memory_room(s).resident, kGiB);

  // Both hierarchies at once (a hybrid mount): every group of each counts.
  s.cgroup = cgroup_levels("4:memory:/batch/a/b\n0::/jobs/run7\n", r.string());
  EXPECT_EQ(s.cgroup.size(), 6u);
  EXPECT_EQ(memory_room(s).resident, kGiB - kGiB / 4);
  // A group that is not there, or a line of another controller, limits nothing.
  EXPECT_TRUE(cgroup_levels("0::/absent\n3:pids:/batch\n", r.string()).empty());
}

// Runs body in a child process and passes when it exits 0, so that the limits it sets do not
// reach the other tests.
void in_child(const std::function<bool()>& body) {
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) ::_exit(body() ? 0 : 1);
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
}

// The address space this process maps (VmSize), in bytes.
std::uint64_t mapped_bytes() {
  const std::string status = read_small_file("/proc/self/status");
  const std::size_t at = status.find("VmSize:");
  return at == std::string::npos ? 0 : std::stoull(status.substr(at + 7)) * 1024;
}

// The running process: each limit is read from its own resource, the soft one even under an
// unlimited hard limit, and the room it leaves is the limit less what the process maps.
TEST(MemoryRoom, ThisProcessSoftLimitsLeaveTheirRoom) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "the sanitizers' shadow memory does not fit an address-space limit";
#endif
  in_child([] {
    const std::uint64_t mapped = mapped_bytes();
    rlimit as{static_cast<rlim_t>(mapped + 512 * kMiB), RLIM_INFINITY};
    rlimit data{static_cast<rlim_t>(64 * kGiB), RLIM_INFINITY};
    if (::setrlimit(RLIMIT_AS, &as) != 0 || ::setrlimit(RLIMIT_DATA, &data) != 0) return false;
    const MemorySources s = read_memory_sources();
    if (s.rlimit_as != as.rlim_cur || s.rlimit_data != data.rlim_cur) return false;
    const MemoryRoom room = memory_room(s);
    // What the process mapped meanwhile (a few pages) is taken from the 512 MiB.
    if (room.address > 512 * kMiB || room.address < 480 * kMiB) return false;
    // So a request that fits is let through and one that does not is refused.
    return check_memory_room(256 * kMiB, 1).is_ok() && !check_memory_room(kGiB, 1).is_ok();
  });
}

// What the threads need is counted beside the arrays: the same arrays fit on one thread and
// not on many, in both rooms.
TEST(MemoryRoom, ThreadsNeedTheirBuffersAndStacks) {
  const std::uint64_t arrays = 100 * kMiB;
  const std::uint64_t one = arrays + kBaseNeed + kThreadBuffers;
  EXPECT_TRUE(fits_in_room(arrays, 1, {one, kNoLimit}));
  EXPECT_FALSE(fits_in_room(arrays, 1, {one - 1, kNoLimit}));
  EXPECT_FALSE(fits_in_room(arrays, 16, {one + 8 * kThreadBuffers, kNoLimit}));
  EXPECT_TRUE(fits_in_room(arrays, 16, {one + 15 * kThreadBuffers, kNoLimit}));
  const std::uint64_t stacks = thread_stack_bytes();
  EXPECT_GT(stacks, 0u);
  EXPECT_TRUE(fits_in_room(arrays, 4, {kNoLimit, one + 3 * kThreadBuffers + 4 * stacks}));
  EXPECT_FALSE(fits_in_room(arrays, 4, {kNoLimit, one + 3 * kThreadBuffers + 3 * stacks}));
  EXPECT_FALSE(fits_in_room(kNoLimit - 1, 256, {kNoLimit - 1, kNoLimit}));
  // The count that fits: all, some, or none when one thread does not.
  EXPECT_EQ(threads_in_room(arrays, 16, {kNoLimit, kNoLimit}), 16);
  EXPECT_EQ(threads_in_room(arrays, 16, {one + 5 * kThreadBuffers, kNoLimit}), 6);
  EXPECT_EQ(threads_in_room(arrays, 16, {one + 5 * kThreadBuffers + 1, kNoLimit}), 6);
  EXPECT_EQ(threads_in_room(arrays, 16, {one, kNoLimit}), 1);
  EXPECT_EQ(threads_in_room(arrays, 16, {one - 1, kNoLimit}), 0);
  EXPECT_EQ(threads_in_room(arrays, 3, {kNoLimit, one + 2 * kThreadBuffers + 3 * stacks}), 3);
  EXPECT_EQ(threads_in_room(arrays, 3, {kNoLimit, one + 2 * kThreadBuffers + 3 * stacks - 1}), 2);
}

// Under an address-space limit, threads that allocate share one arena: the address space they
// take is their stacks, not 64 MiB or more each.
TEST(MemoryRoom, ArenasAreBoundedUnderAnAddressSpaceLimit) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "the sanitizers have their own allocator";
#endif
  in_child([] {
    rlimit as{static_cast<rlim_t>(256 * kGiB), RLIM_INFINITY};
    if (::setrlimit(RLIMIT_AS, &as) != 0) return false;
    bound_malloc_arenas();
    const std::uint64_t before = mapped_bytes();
    constexpr int kThreads = 8;
    std::atomic<int> ready{0};
    std::atomic<bool> go{false};
    std::vector<std::thread> pool;
    for (int t = 0; t < kThreads; ++t) {
      pool.emplace_back([&] {
        void* volatile p = std::malloc(1000);
        ++ready;
        while (!go) std::this_thread::yield();
        std::free(p);
      });
    }
    while (ready < kThreads) std::this_thread::yield();
    const std::uint64_t grown = mapped_bytes() - before;
    go = true;
    for (std::thread& t : pool) t.join();
    return grown < kThreads * thread_stack_bytes() + 64 * kMiB;
  });
}

}  // namespace
}  // namespace surfgen
