"""Reader of the surface files surfgen writes (legacy ASCII VTK, one layer of nodes).

The layout is fixed: four fixed lines, DIMENSIONS NI NJ 1, POINTS N FLOAT, N point lines
"X Y Z", an empty line, POINT_DATA N, an empty line, SCALARS Z FLOAT 1,
LOOKUP_TABLE default and N scalar lines. Nodes run i fastest.
"""

from dataclasses import dataclass
import os
import re
import stat
import warnings

import numpy as np

from . import memory_room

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


# The field surfgen writes, "%20.6E": 7 blanks, a blank or '-', d.dddddd, 'E', sign and two
# exponent digits; fields of a line are joined by one blank and the line ends in '\n'.
FIELD = 20
_DIGITS = [8, 10, 11, 12, 13, 14, 15, 18, 19]  # the mantissa's seven, the exponent's two
_WEIGHTS = np.array([10 ** k for k in range(6, -1, -1)], np.int32)
# the powers of ten a field can need, each exact in double (10^22 is the last)
_POWERS = np.array([float(10 ** k) for k in range(23)])


def _fixed_fields(block: memoryview, lines: int, per_line: int):
    """The reals of `lines` lines of `per_line` fields exactly as surfgen writes them, or None
    when the block is not in that layout. Each value is the digits as an integer times or over an
    exact power of ten, one rounding, so it is the double a full parse gives. Taken in steps of
    some 50000 fields, so that each step's columns stay in the cache."""
    cells = np.frombuffer(block, np.uint8, count=lines * per_line * (FIELD + 1))
    cells = cells.reshape(lines * per_line, FIELD + 1)
    values = np.empty(len(cells))
    step = per_line << 14
    for first in range(0, len(cells), step):
        c = cells[first:first + step]
        ends = c[:, FIELD].reshape(-1, per_line)
        sign, esign = c[:, 7], c[:, 17]
        if not ((ends[:, :-1] == 32).all() and (ends[:, -1] == 10).all()
                and (c[:, :7] == 32).all() and (c[:, 9] == 46).all() and (c[:, 16] == 69).all()
                and ((sign == 32) | (sign == 45)).all() and ((esign == 43) | (esign == 45)).all()):
            return None
        digits = c[:, _DIGITS] - np.uint8(48)  # wraps above 9 for any byte below '0'
        if (digits > 9).any():
            return None
        mantissa = digits[:, :7].astype(np.int32) @ _WEIGHTS
        exponent = digits[:, 7].astype(np.int32) * 10 + digits[:, 8]
        power = np.where(esign == 45, -exponent, exponent) - 6
        if (np.abs(power) > 22).any():
            return None  # beyond the exact powers: left to the full parse
        v = np.where(power >= 0, mantissa * _POWERS[np.maximum(power, 0)],
                     mantissa / _POWERS[np.maximum(-power, 0)])
        values[first:first + step] = np.where(sign == 45, -v, v)
    return values


def _numbers(block: memoryview, count: int, what: str, per_line: int = 1) -> np.ndarray:
    """Exactly `count` reals from whitespace-separated text, or SurfaceError; in lines of
    `per_line` numbers as surfgen writes them (one empty line may follow) the quick way."""
    size = count // per_line * (FIELD + 1) * per_line
    if len(block) == size or (len(block) == size + 1 and block[-1] == 10):
        values = _fixed_fields(block, count // per_line, per_line)
        if values is not None:
            return values
    return _parsed_numbers(bytes(block), count, what)


def _parsed_numbers(block: bytes, count: int, what: str) -> np.ndarray:
    """Exactly `count` reals from whitespace-separated text in any layout, or SurfaceError."""
    with warnings.catch_warnings():
        # numpy warns (and stops) at the first text that is not a number; the count says so
        warnings.simplefilter("ignore", DeprecationWarning)
        values = np.fromstring(block, dtype=np.float64, sep=" ")
    # numpy also stops, silently, at text after the last number it wants: the list must end
    # with its count-th number
    tail = _last_token(block)
    if values.size != count or (tail and not _is_number(tail)):
        tokens = block.split()
        if len(tokens) < count:
            raise SurfaceError(f"truncated: {what} holds {len(tokens)} of {count} numbers")
        if len(tokens) > count:
            extra = next((t for t in tokens[count:] if not _is_number(t)), None)
            if extra is not None:
                raise SurfaceError(f"{what}: '{_printable(extra.decode('latin-1'))}' after its "
                                   f"{count} numbers is not a number")
            raise SurfaceError(f"{what} holds {len(tokens)} numbers, {count} expected")
        # numpy may have read the head of the bad token ("1.2x" gives 1.2): test from there
        for token in tokens[max(0, values.size - 1):]:
            try:
                float(token)
            except ValueError:
                shown = _printable(token.decode("latin-1"))
                raise SurfaceError(f"{what}: '{shown}' is not a number")
        raise SurfaceError(f"{what} could not be read")
    return values


_BLANKS = b" \t\r\n\v\f"


def _last_token(block: bytes) -> bytes:
    """The last whitespace-separated token of block (found from the end: no copy of the rest)."""
    end = len(block)
    while end > 0 and block[end - 1] in _BLANKS:
        end -= 1
    start = end
    while start > 0 and block[start - 1] not in _BLANKS:
        start -= 1
    return block[start:end]


def _is_number(token: bytes) -> bool:
    try:
        float(token)
        return True
    except ValueError:
        return False


def _expect(lines, k: int, text: str):
    if k >= len(lines):
        raise SurfaceError(f"truncated: ends before line {k + 1}")
    got = lines[k].rstrip(b"\r").decode("latin-1")
    if got != text:
        raise SurfaceError(f"line {k + 1} is '{_printable(got[:40])}', expected '{text}'")


def _printable(text: str) -> str:
    """text with every character outside printable ASCII as \\xNN, so a report is one plain
    line whatever the file holds and whatever the terminal's encoding."""
    return "".join(c if " " <= c <= "~" else f"\\x{ord(c):02x}" for c in text)


def _counts(line: bytes, keyword: str, fields: int, k: int):
    parts = line.decode("latin-1").split()
    if len(parts) != fields + 1 or parts[0] != keyword:
        raise SurfaceError(f"line {k + 1} is not a {keyword} line")
    values = []
    for p in parts[1:]:
        if not re.fullmatch("[0-9]+", p):  # str.isdigit() takes '\xb2' (superscript two) too
            raise SurfaceError(f"{keyword} field '{_printable(p)}' is not a count"
                               + (" (the grid has more than 999 nodes along a side)"
                                  if set(p) == {"*"} else ""))
        values.append(int(p))
    return values


def _header(head):
    """(NI, NJ) from the first 7 parts of a file split at its first 6 line ends."""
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
    return ni, nj


def _line_starts(data: bytes, start: int, count: int):
    """start and where each of the next `count` lines after it begins (fewer at the end)."""
    starts = [start]
    while len(starts) <= count and (end := data.find(b"\n", starts[-1])) >= 0:
        starts.append(end + 1)
    return starts


def parse_surface(data: bytes) -> Surface:
    """The surface held by the bytes of one file, or SurfaceError naming what is wrong."""
    starts = _line_starts(data, 0, 6)
    if len(starts) < 7:
        raise SurfaceError("truncated: the header of 6 lines is incomplete"
                           if data.startswith(b"# vtk") else "not a legacy VTK file")
    ni, nj = _header(data[:starts[6]].split(b"\n"))
    n = ni * nj

    # the lists are read in place: a slice of bytes would copy them
    body = starts[6]
    whole = memoryview(data)
    mark = data.find(b"POINT_DATA", body)
    if mark < 0:
        # the point list runs to the end: count what is there for the message
        _numbers(whole[body:], 3 * n, "the point list")
        raise SurfaceError("truncated: no POINT_DATA after the point list")
    xyz = _numbers(whole[body:mark], 3 * n, "the point list", 3).reshape(nj, ni, 3)

    tail = _line_starts(data, mark, 4)
    (ndata, ) = _counts(data[mark:tail[1] if len(tail) > 1 else len(data)], "POINT_DATA", 1,
                        7 + n)
    if ndata != n:
        raise SurfaceError(f"POINT_DATA {ndata} does not match DIMENSIONS {ni} x {nj} = {n}")
    if len(tail) < 5:
        raise SurfaceError("truncated: the scalar header is incomplete")
    if (data[tail[2]:tail[3]].strip() != b"SCALARS Z FLOAT 1"
            or data[tail[3]:tail[4]].strip() != b"LOOKUP_TABLE default"):
        raise SurfaceError("no 'SCALARS Z FLOAT 1' / 'LOOKUP_TABLE default' after POINT_DATA")
    z = _numbers(whole[tail[4]:], n, "the scalar list Z")
    with np.errstate(over="ignore"):  # a number beyond the float range is refused just below
        xyz, z = xyz.astype(np.float32), z.astype(np.float32)
    _finite(xyz, ni, "the point list", "XYZ")
    _finite(z, ni, "the scalar list Z", "Z")
    return Surface(ni, nj, xyz[:, :, 0].copy(), xyz[:, :, 1].copy(), xyz[:, :, 2].copy())


def _finite(values, ni, what, names):
    """values (one column per name), or SurfaceError naming the first node (i, j) with a number
    that is not finite in single precision: NaN, an infinity, or beyond the float range."""
    bad = ~np.isfinite(values.reshape(-1, len(names)))
    if bad.any():
        node, k = np.argwhere(bad)[0]
        raise SurfaceError(f"{what}: {names[k]} of node ({node % ni + 1}, {node // ni + 1}) "
                           "is not finite")
    return values


HEAD = 4096  # bytes read first: the header, from which the most the file may hold follows
# the most a node takes: a point line of three fields and a scalar line, each line with a CR
BYTES_PER_NODE = 3 * (FIELD + 1) + 1 + (FIELD + 2)
BETWEEN_LISTS = 256  # the empty lines, POINT_DATA, SCALARS and LOOKUP_TABLE
# what parsing holds of a node at once: the doubles read, their floats and the columns of each
PARSED_BYTES_PER_NODE = 4 * 8 + 3 * 4 * 2 + 8


def read_surface(path) -> Surface:
    """The surface in the file at `path`; SurfaceError or OSError when it cannot be had. Only a
    regular file is read (a FIFO would wait for a writer, a device never end), and only when it
    is no larger than the surface its header declares can take."""
    fd = os.open(path, os.O_RDONLY | os.O_NONBLOCK | os.O_CLOEXEC)
    with os.fdopen(fd, "rb") as f:
        info = os.fstat(fd)
        if not stat.S_ISREG(info.st_mode):
            raise SurfaceError("not a regular file")
        head = f.read(HEAD)
        parts = head.split(b"\n", 6)
        if len(parts) < 7:
            if len(head) < info.st_size:
                raise SurfaceError("not a legacy VTK file of a surface: no 6 header lines in its "
                                   f"first {HEAD} bytes")
            return parse_surface(head)
        ni, nj = _header(parts)
        most = len(head) - len(parts[6]) + ni * nj * BYTES_PER_NODE + BETWEEN_LISTS
        if info.st_size > most:
            raise SurfaceError(f"{info.st_size} bytes, more than a surface of DIMENSIONS "
                               f"{ni} x {nj} takes (at most {most})")
        # The text and the arrays parsed from it, asked for only when they fit.
        memory_room.check(2 * info.st_size + ni * nj * PARSED_BYTES_PER_NODE)
        f.seek(0)
        return parse_surface(f.read())
