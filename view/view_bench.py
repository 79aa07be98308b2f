#!/usr/bin/python3
"""surfgen-view against its floor, on a case that surfgen has run (a benchmark, not a test).

    view/view_bench.py CASE_DIR [--repeat N]

The floor is the numbers of both surface files parsed by numpy alone (np.fromstring over each
list, the files already in memory); the view is the whole surfgen-view process writing its PNG
at the default size, from the start of Python to its exit. Each is the best of N runs (default
5), taken in turn so that both see the same machine. A 999 x 999 case:

    build/dev/bench/make_case /tmp/big --surface 1000x1000 --fine 400x400
    build/release/src/driver/surfgen /tmp/big > /dev/null && view/view_bench.py /tmp/big
"""

import argparse
import os
import subprocess
import sys
import tempfile
import time
import warnings

import numpy as np

HERE = os.path.dirname(os.path.abspath(__file__))


def floor_seconds(case):
    """Seconds numpy takes to parse the numbers of both surface files."""
    blocks = []
    for name in ("rough_rot.vtk", "rough_nrot.vtk"):
        with open(os.path.join(case, "tecplot", name), "rb") as f:
            data = f.read()
        body = data.split(b"\n", 6)[6]
        mark = body.find(b"POINT_DATA")
        blocks += [body[:mark], body[mark:].split(b"\n", 4)[4]]
    start = time.perf_counter()
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", DeprecationWarning)
        for block in blocks:
            np.fromstring(block, dtype=np.float64, sep=" ")
    return time.perf_counter() - start


def view_seconds(case, picture):
    """Seconds of one surfgen-view process drawing the case."""
    env = dict(os.environ, MPLBACKEND="Agg", PYTHONDONTWRITEBYTECODE="1")
    start = time.perf_counter()
    subprocess.run([sys.executable, os.path.join(HERE, "surfgen-view"), case, "-o", picture],
                   check=True, stdout=subprocess.DEVNULL, env=env)
    return time.perf_counter() - start


def main():
    p = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    p.add_argument("case")
    p.add_argument("--repeat", type=int, default=5)
    args = p.parse_args()
    floors, views = [], []
    with tempfile.TemporaryDirectory() as tmp:
        for _ in range(args.repeat):
            floors.append(floor_seconds(args.case))
            views.append(view_seconds(args.case, os.path.join(tmp, "surface.png")))
    floor, view = min(floors), min(views)
    print(f"floor {floor:.2f} s, view {view:.2f} s, view/floor {view / floor:.2f} "
          f"(best of {args.repeat})")


if __name__ == "__main__":
    main()
