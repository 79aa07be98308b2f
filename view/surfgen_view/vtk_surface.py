"""Reader of the surface files surfgen writes (legacy ASCII VTK, one layer of nodes).

The layout is fixed: four fixed lines, DIMENSIONS NI NJ 1, POINTS N FLOAT, N point lines
"X Y Z", an empty line, POINT_DATA N, an empty line, SCALARS Z FLOAT 1,
LOOKUP_TABLE default and N scalar lines. Nodes run i fastest.
"""

from dataclasses import dataclass
import warnings

import numpy as np

MISSING_BELOW = -998.0  # a height below this marks a node without terrain (-999.0)


class SurfaceError(Exception):
    """A file that is not a surface of this kind; str() is the one-line reason."""


@dataclass
class Surface:
    ni: int
    nj: int
    x: np.ndarray  # (nj, ni): row j-1 holds the nodes (1..NI, j)
    y: np.ndarray
    z: np.ndarray

    @property
    def missing(self) -> np.ndarray:
        return self.z < MISSING_BELOW

    def height_range(self):
        """(lowest, highest) height over the nodes that have one, or None when none has."""
        good = self.z[~self.missing]
        if good.size == 0:
            return None
        return float(good.min()), float(good.max())


def _numbers(block: bytes, count: int, what: str) -> np.ndarray:
    """Exactly `count` reals from whitespace-separated text, or SurfaceError."""
    with warnings.catch_warnings():
        # numpy warns (and stops) at the first text that is not a number; the count says so
        warnings.simplefilter("ignore", DeprecationWarning)
        values = np.fromstring(block, dtype=np.float64, sep=" ")
    if values.size != count:
        tokens = block.split()
        if len(tokens) < count:
            raise SurfaceError(f"truncated: {what} holds {len(tokens)} of {count} numbers")
        if len(tokens) > count:
            raise SurfaceError(f"{what} holds {len(tokens)} numbers, {count} expected")
        # numpy may have read the head of the bad token ("1.2x" gives 1.2): test from there
        for token in tokens[max(0, values.size - 1):]:
            try:
                float(token)
            except ValueError:
                raise SurfaceError(f"{what}: '{token.decode('latin-1')}' is not a number")
        raise SurfaceError(f"{what} could not be read")
    return values


def _expect(lines, k: int, text: str):
    if k >= len(lines):
        raise SurfaceError(f"truncated: ends before line {k + 1}")
    got = lines[k].rstrip(b"\r").decode("latin-1")
    if got != text:
        raise SurfaceError(f"line {k + 1} is '{got[:40]}', expected '{text}'")


def _counts(line: bytes, keyword: str, fields: int, k: int):
    parts = line.decode("latin-1").split()
    if len(parts) != fields + 1 or parts[0] != keyword:
        raise SurfaceError(f"line {k + 1} is not a {keyword} line")
    values = []
    for p in parts[1:]:
        if not p.isdigit():
            raise SurfaceError(f"{keyword} field '{p}' is not a count"
                               + (" (the grid has more than 999 nodes along a side)"
                                  if set(p) == {"*"} else ""))
        values.append(int(p))
    return values


def parse_surface(data: bytes) -> Surface:
    """The surface held by the bytes of one file, or SurfaceError naming what is wrong."""
    head = data.split(b"\n", 6)
    if len(head) < 7:
        raise SurfaceError("truncated: the header of 6 lines is incomplete"
                           if data.startswith(b"# vtk") else "not a legacy VTK file")
    if not head[0].startswith(b"# vtk DataFile Version"):
        raise SurfaceError("not a legacy VTK file (no '# vtk DataFile Version' line)")
    _expect(head, 2, "ASCII")
    _expect(head, 3, "DATASET STRUCTURED_GRID")
    ni, nj, nk = _counts(head[4], "DIMENSIONS", 3, 4)
    if ni < 1 or nj < 1 or nk != 1:
        raise SurfaceError(f"DIMENSIONS {ni} {nj} {nk} is not one layer of nodes (NI NJ 1)")
    n = ni * nj
    (npoints, ) = _counts(head[5].replace(b" FLOAT", b""), "POINTS", 1, 5)
    if not head[5].rstrip().endswith(b" FLOAT"):
        raise SurfaceError("line 6 is not 'POINTS N FLOAT'")
    if npoints != n:
        raise SurfaceError(f"POINTS {npoints} does not match DIMENSIONS {ni} x {nj} = {n}")

    body = head[6]
    mark = body.find(b"POINT_DATA")
    if mark < 0:
        # the point list runs to the end: count what is there for the message
        _numbers(body, 3 * n, "the point list")
        raise SurfaceError("truncated: no POINT_DATA after the point list")
    xyz = _numbers(body[:mark], 3 * n, "the point list").reshape(nj, ni, 3)

    tail = body[mark:].split(b"\n", 4)
    (ndata, ) = _counts(tail[0], "POINT_DATA", 1, 7 + n)
    if ndata != n:
        raise SurfaceError(f"POINT_DATA {ndata} does not match DIMENSIONS {ni} x {nj} = {n}")
    if len(tail) < 5:
        raise SurfaceError("truncated: the scalar header is incomplete")
    if tail[2].strip() != b"SCALARS Z FLOAT 1" or tail[3].strip() != b"LOOKUP_TABLE default":
        raise SurfaceError("no 'SCALARS Z FLOAT 1' / 'LOOKUP_TABLE default' after POINT_DATA")
    _numbers(tail[4], n, "the scalar list Z")

    xyz = xyz.astype(np.float32)
    return Surface(ni, nj, xyz[:, :, 0].copy(), xyz[:, :, 1].copy(), xyz[:, :, 2].copy())


def read_surface(path) -> Surface:
    """The surface in the file at `path`; SurfaceError or OSError when it cannot be had."""
    with open(path, "rb") as f:
        return parse_surface(f.read())
