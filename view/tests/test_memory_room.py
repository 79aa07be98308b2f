"""The memory room, as surfgen reckons it: cgroups of v2 and v1 trees under a root of the test's
own, from the process's group up, inactive file pages as room, and the soft limits."""

import os
import resource
import shutil
import subprocess
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(__file__), os.pardir))
from surfgen_view import memory_room  # noqa: E402

MIB, GIB = 1 << 20, 1 << 30
MEMINFO = "MemTotal: 24680700 kB\nMemAvailable: 8388608 kB\nSwapFree: 1048576 kB\n"
STATUS = "Name:\tpython3\nVmSize:\t1048576 kB\nVmData:\t524288 kB\nVmRSS:\t262144 kB\n"


class RoomTest(unittest.TestCase):
    def test_the_least_any_source_leaves(self):
        cases = [  # (name, levels, meminfo, status, rlimit_as, rlimit_data, resident, address)
            ("nothing known", [], "", "", None, None, None, None),
            ("available memory and free swap", [], MEMINFO, STATUS, None, None, 9 * GIB, None),
            ("a group's limit less its usage", [("2147483648\n", "1073741824\n", "")], MEMINFO,
             STATUS, None, None, GIB, None),
            ("v2 inactive file pages are room",
             [("2147483648\n", "2000000000\n", "anon 1\ninactive_file 1000000000\n")], "", "",
             None, None, 2147483648 - 1000000000, None),
            ("v1 counts the subtree's",
             [("2147483648\n", "2000000000\n", "inactive_file 5\ntotal_inactive_file 1000000000\n")],
             "", "", None, None, 2147483648 - 1000000000, None),
            ("usage that cannot be read is at least the process's own", [("1073741824\n", "", "")],
             "", STATUS, None, None, GIB - 256 * MIB, None),
            ("usage past the limit", [("100\n", "200\n", "")], "", "", None, None, 0, None),
            ("address space less VmSize", [], "", STATUS, 3 * GIB, None, None, 2 * GIB),
            ("data less VmData, the tighter", [], "", STATUS, 3 * GIB, GIB, None, GIB // 2),
        ]
        for name, levels, meminfo, status, limit_as, limit_data, resident, address in cases:
            with self.subTest(name):
                self.assertEqual(memory_room.room(levels, meminfo, status, limit_as, limit_data),
                                 (resident, address))

    def test_own_group_and_every_group_above(self):
        root = tempfile.mkdtemp()
        self.addCleanup(shutil.rmtree, root)

        def put(path, text):
            os.makedirs(os.path.dirname(os.path.join(root, path)), exist_ok=True)
            with open(os.path.join(root, path), "w") as f:
                f.write(text)
        put("jobs/memory.max", "1073741824\n")
        put("jobs/memory.current", "536870912\n")
        put("jobs/memory.stat", "inactive_file 268435456\n")
        put("jobs/run7/memory.max", "max\n")
        put("jobs/run7/memory.current", "4096\n")
        put("memory/batch/memory.limit_in_bytes", "2147483648\n")
        put("memory/batch/memory.usage_in_bytes", "1073741824\n")
        put("memory/batch/a/memory.limit_in_bytes", "9223372036854771712\n")
        put("memory/batch/a/memory.usage_in_bytes", "100\n")
        v2 = memory_room.cgroup_levels("0::/jobs/run7\n", root)
        self.assertEqual([limit for limit, _, _ in v2], ["max\n", "1073741824\n"])
        self.assertEqual(memory_room.room(v2, "", "")[0], GIB - (GIB // 2 - GIB // 4))
        v1 = memory_room.cgroup_levels("5:cpu:/x\n4:memory,hugetlb:/batch/a/\n", root)
        self.assertEqual(len(v1), 2)
        self.assertEqual(memory_room.room(v1, "", "")[0], GIB)
        self.assertEqual(memory_room.cgroup_levels("0::/absent\n3:pids:/batch\n", root), [])

    def test_this_process_soft_limits(self):
        """In a child: soft limits under an unlimited hard one, each from its own resource."""
        code = (
            "import resource, sys\n"
            f"sys.path.insert(0, {os.path.join(os.path.dirname(__file__), os.pardir)!r})\n"
            "from surfgen_view import memory_room\n"
            "size = int(open('/proc/self/status').read().split('VmSize:')[1].split()[0]) * 1024\n"
            "resource.setrlimit(resource.RLIMIT_AS, (size + (512 << 20), resource.RLIM_INFINITY))\n"
            "resource.setrlimit(resource.RLIMIT_DATA, (64 << 30, resource.RLIM_INFINITY))\n"
            "address = memory_room.room_now()[1]\n"
            "assert (480 << 20) < address <= (512 << 20), address\n"
            "memory_room.check(256 << 20)\n"
            "try:\n"
            "    memory_room.check(1 << 30)\n"
            "    sys.exit('not refused')\n"
            "except MemoryError:\n"
            "    pass\n")
        if resource.getrlimit(resource.RLIMIT_AS)[1] != resource.RLIM_INFINITY:
            self.skipTest("a hard address-space limit is set")
        p = subprocess.run([sys.executable, "-c", code], capture_output=True, timeout=60)
        self.assertEqual(p.returncode, 0, p.stderr.decode())


if __name__ == "__main__":
    unittest.main()
