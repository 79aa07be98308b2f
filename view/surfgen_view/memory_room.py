"""How much more memory this process may take, as surfgen reckons it: the least of what its
memory cgroups leave (its own group and every group above it, v2 and v1, inactive file pages
counted as room), its soft address-space and data limits less what it maps, and the machine's
available memory plus free swap. An array is checked against it before it is made, so that a
cgroup's limit refuses the memory (MemoryError, exit 1) instead of killing the process."""

import resource

NO_LIMIT = None
BASE_NEED = 16 << 20  # what the interpreter and the libraries take on the way, once


def _read(path):
    try:
        with open(path, "rb") as f:
            return f.read().decode("latin-1")
    except OSError:
        return ""


def _number(text):
    """The unsigned number at the start of text, or None ("max" included)."""
    word = text.strip().split(maxsplit=1)
    return int(word[0]) if word and word[0].isdigit() and word[0].isascii() else None


def _field(text, key, sep):
    """The number after "key" and sep at the start of a line, or None."""
    for line in text.splitlines():
        if line.startswith(key + sep):
            return _number(line[len(key) + len(sep):])
    return None


def _kib(text, key):
    n = _field(text, key, ":")
    return None if n is None else n * 1024


def cgroup_levels(proc_cgroup, root):
    """(limit, usage, stat) texts of the memory cgroups proc_cgroup names, the process's own
    group first, then each one above it: the v2 group ("0::/path") under root, the v1 memory
    group ("N:memory:/path") under root/memory; groups without a limit file left out."""
    levels = []
    for line in proc_cgroup.splitlines():
        parts = line.split(":", 2)
        if len(parts) != 3:
            continue
        number, controllers, path = parts
        if number == "0" and controllers == "":
            base, limit, usage = root, "memory.max", "memory.current"
        elif "memory" in controllers.split(","):
            base, limit, usage = root + "/memory", "memory.limit_in_bytes", "memory.usage_in_bytes"
        else:
            continue
        path = path.rstrip("/")
        while True:
            folder = base + path
            text = _read(f"{folder}/{limit}")
            if text:
                levels.append((text, _read(f"{folder}/{usage}"), _read(f"{folder}/memory.stat")))
            if not path:
                break
            path = path[:path.rfind("/")].rstrip("/")
    return levels


def _left(limit, used):
    if limit is None:
        return None
    return max(limit - (used or 0), 0)


def _least(*rooms):
    known = [r for r in rooms if r is not None]
    return min(known) if known else None


def room(levels, meminfo, status, rlimit_as=None, rlimit_data=None):
    """(resident, address): the bytes the process may still touch and map; None: no limit."""
    resident = None
    for limit, usage, stat in levels:
        used = _number(usage)
        if used is None:
            used = _kib(status, "VmRSS")  # a group holds at least this process
        else:
            inactive = _field(stat, "total_inactive_file", " ")
            if inactive is None:
                inactive = _field(stat, "inactive_file", " ")
            used = max(used - (inactive or 0), 0)
        resident = _least(resident, _left(_number(limit), used))
    available = _kib(meminfo, "MemAvailable")
    if available is not None:
        resident = _least(resident, available + (_kib(meminfo, "SwapFree") or 0))
    address = _least(_left(rlimit_as, _kib(status, "VmSize")),
                     _left(rlimit_data, _kib(status, "VmData")))
    return resident, address


def _soft(limit):
    soft = resource.getrlimit(limit)[0]
    return None if soft == resource.RLIM_INFINITY else soft


def room_now(cgroup_root="/sys/fs/cgroup"):
    """The room of this process."""
    return room(cgroup_levels(_read("/proc/self/cgroup"), cgroup_root), _read("/proc/meminfo"),
                _read("/proc/self/status"), _soft(resource.RLIMIT_AS),
                _soft(resource.RLIMIT_DATA))


def check(nbytes):
    """MemoryError, before anything is asked, when nbytes more do not fit in the room."""
    need = nbytes + BASE_NEED
    if any(r is not None and need > r for r in room_now()):
        raise MemoryError(f"{nbytes} bytes do not fit")
