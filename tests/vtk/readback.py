#!/usr/bin/python3
"""Runs surfgen on case directories and reads both output files back with VTK's own legacy
reader: no error or warning, the dimensions and point count of the header, a scalar Z equal
to each point's z, and the two files of one run with equal dimensions and equal Z.

usage: readback.py SURFGEN CASE_DIR...   (cases whose expected/ holds no VTK file are skipped)
"""
import os
import shutil
import subprocess
import sys
import tempfile

try:
    import vtk
except ImportError:
    sys.exit("readback.py: VTK's Python module is missing (Debian package python3-vtk9)")


class Messages:
    """Collects every error and warning VTK reports."""

    def __init__(self):
        self.seen = []

    def __call__(self, obj, event, *args):
        self.seen.append("%s from %s" % (event, obj.GetClassName()))


vtk.vtkLogger.SetStderrVerbosity(vtk.vtkLogger.VERBOSITY_OFF)


def read(path, messages):
    # Readers also warn through the output window, past the observers: catch that text too.
    window = vtk.vtkStringOutputWindow()
    vtk.vtkOutputWindow.SetInstance(window)
    reader = vtk.vtkStructuredGridReader()
    reader.AddObserver("ErrorEvent", messages)
    reader.AddObserver("WarningEvent", messages)
    reader.SetFileName(path)
    reader.ReadAllScalarsOn()
    reader.Update()
    if window.GetOutput().strip():
        messages.seen.append(window.GetOutput().strip().replace("\n", " "))
    return reader.GetOutput()


def header_dimensions(path):
    with open(path, "rb") as f:
        for line in f:
            if line.startswith(b"DIMENSIONS"):
                return tuple(int(v) for v in line.split()[1:4])
    return None


def check_file(path, failures):
    messages = Messages()
    grid = read(path, messages)
    name = os.path.relpath(path)
    if messages.seen:
        failures.append("%s: %s" % (name, "; ".join(messages.seen)))
        return None
    dims = header_dimensions(path)
    got = grid.GetDimensions()
    if tuple(got) != dims:
        failures.append("%s: dimensions %s, header says %s" % (name, got, dims))
    n = dims[0] * dims[1] * dims[2]
    if grid.GetNumberOfPoints() != n:
        failures.append("%s: %d points, expected %d" % (name, grid.GetNumberOfPoints(), n))
    z = grid.GetPointData().GetArray("Z")
    if z is None or z.GetNumberOfTuples() != n:
        failures.append("%s: no scalar Z with %d values" % (name, n))
        return None
    for k in range(n):
        pz = grid.GetPoint(k)[2]
        zk = z.GetValue(k)
        if not (pz == zk or (pz != pz and zk != zk)):
            failures.append("%s: point %d has z %r but Z %r" % (name, k, pz, zk))
            break
    return got, [z.GetValue(k) for k in range(n)]


def main():
    binary = os.path.abspath(sys.argv[1])
    failures = []
    checked = 0
    for case in sys.argv[2:]:
        if not os.path.exists(os.path.join(case, "expected", "rough_rot.vtk")):
            continue
        with tempfile.TemporaryDirectory() as tmp:
            work = os.path.join(tmp, "case")
            shutil.copytree(case, work, ignore=shutil.ignore_patterns("expected", "*.vtk"))
            run = subprocess.run([binary], cwd=work, stdin=subprocess.DEVNULL,
                                 stdout=subprocess.DEVNULL, timeout=120)
            if run.returncode != 0:
                failures.append("%s: exit status %d" % (case, run.returncode))
                continue
            results = [check_file(os.path.join(work, "tecplot", f), failures)
                       for f in ("rough_rot.vtk", "rough_nrot.vtk")]
            if None not in results:
                (d1, z1), (d2, z2) = results
                if d1 != d2:
                    failures.append("%s: dimensions %s and %s differ" % (case, d1, d2))
                if z1 != z2:
                    failures.append("%s: Z differs between the two files" % case)
            checked += 1
    for f in failures:
        print(f)
    print("read back %d cases, %d failures" % (checked, len(failures)))
    return 1 if failures or checked == 0 else 0


if __name__ == "__main__":
    sys.exit(main())
