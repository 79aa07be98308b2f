"""surfgen-view [CASE_DIR] [-o FILE] [--every K] [--size WxH] [--dpi N] [--each]

Reads CASE_DIR/tecplot/rough_rot.vtk and rough_nrot.vtk (and the case's keys), writes one
picture (PNG, JPEG, PDF or SVG, as the name of FILE ends) and a summary line on stdout. On a
folder of sector cases (rotDDD, as surfgen-case --sectors makes them) it draws them all as one
picture, CASE_DIR/sectors.png, and with --each each sector's own picture too. Exit 0
when the picture is written, 1 when memory is refused, 2 when a file cannot be read or is not a
surface of this kind, the picture cannot be written, or FILE names a kind of picture it does not
write."""

import argparse
import fcntl
import math
import os
import re
import signal
import sys
import tempfile
import time

import matplotlib
import numpy as np

from . import keywords, memory_room, picture, sectors
from .vtk_surface import SurfaceError, read_surface

PROG = "surfgen-view"
# Refused memory ends as surfgen and surfgen-import end it: these words, exit 1.
OUT_OF_MEMORY = ("Operating system error: Cannot allocate memory\n"
                 "Allocation would exceed memory limit")
# The kinds of picture written, by the ending of the name, and what savefig is given for each:
# no program name or date, so the same surface gives the same file.
FORMATS = {
    ".png": ("png", {"metadata": {"Software": None}}),
    ".jpg": ("jpeg", {}),
    ".jpeg": ("jpeg", {}),
    ".pdf": ("pdf", {"metadata": {"Creator": None, "Producer": None, "CreationDate": None}}),
    ".svg": ("svg", {"metadata": {"Creator": None, "Date": None}}),
}


class _Usage(Exception):
    pass


def shown(text):
    """text with every byte that is not printable ASCII, but the line feed, as \\xNN (the bytes
    of UTF-8 names too), as surfgen shows names, so that no name can drive the terminal."""
    raw = os.fsencode(text) if isinstance(text, str) else bytes(text)
    return "".join(chr(b) if 0x20 <= b < 0x7f or b == 0x0a else f"\\x{b:02x}" for b in raw)


def _say(err, text):
    """One report line on stderr: the program's name, then text escaped."""
    print(f"{PROG}: {shown(text)}", file=err)


class _Parser(argparse.ArgumentParser):
    def error(self, message):
        raise _Usage(message)

    def print_help(self, file=None):
        # flushed here, so that a stdout that cannot take the text fails as OSError (exit 2)
        # however Python buffers it, not at the interpreter's exit
        super().print_help(file)
        (file or sys.stdout).flush()


def _size(text):
    m = re.fullmatch(r"(\d+)x(\d+)", text)
    if not m or not all(100 <= int(v) <= 20000 for v in m.groups()):
        raise argparse.ArgumentTypeError(f"'{text}' is not WxH in pixels (100 to 20000 each)")
    return int(m.group(1)), int(m.group(2))


def _positive(text):
    if not text.isdigit() or int(text) < 1:
        raise argparse.ArgumentTypeError(f"'{text}' is not a positive whole number")
    return int(text)


def _picture(text):
    if os.path.splitext(text)[1].lower() not in FORMATS:
        raise argparse.ArgumentTypeError(f"'{text}' does not end in .png, .jpg, .jpeg, .pdf or "
                                         ".svg, the kinds of picture written")
    return text


def _parser():
    p = _Parser(prog=PROG, description="Draw the surface a surfgen run wrote as one picture.")
    p.add_argument("case", nargs="?", default=".", metavar="CASE_DIR",
                   help="case directory (default: the current one)")
    p.add_argument("-o", dest="output", metavar="FILE", type=_picture,
                   help="picture to write, PNG, JPEG, PDF or SVG as its name ends in .png, "
                        ".jpg or .jpeg, .pdf or .svg (default: CASE_DIR/surface.png)")
    p.add_argument("--every", type=_positive, metavar="K",
                   help="draw every K-th grid line (default: about 50 lines in all)")
    p.add_argument("--size", type=_size, default=(1600, 1000), metavar="WxH",
                   help="picture size in pixels (default: 1600x1000; at least 843x530 at "
                        "--dpi 100, in proportion at others)")
    p.add_argument("--dpi", type=_positive, default=100, metavar="N",
                   help="dots per inch: larger text at the same size (default: 100)")
    p.add_argument("--each", action="store_true",
                   help="on a folder of sector cases, also each sector's own picture, "
                        "SECTOR/surface.png (--every and --size are for these)")
    return p


def _in_case(case, *parts):
    """A path inside the case, written as the user would ("tecplot/x" in the current one)."""
    return os.path.join(*parts) if case == "." else os.path.join(case, *parts)


def _case_keys(case, err):
    """The keys the picture shows; a key that cannot be had is left out with a note."""
    keys = picture.CaseKeys()
    for name, wanted in (("korvel.cfg", ("ibcs", )),
                         ("preproc.cfg", ("rot", "xcentre", "ycentre", "alfalayer"))):
        path = _in_case(case, name)
        try:
            lines = keywords.load_lines(path)
        except OSError as e:
            _say(err, f"note: {path}: {e.strerror}; drawn without its keys")
            continue
        for key in wanted:
            try:
                value = keywords.lookup(lines, key)
            except keywords.KeywordError as e:
                _say(err, f"note: {path}:{e.line}:{e.column}: {e}; left out")
                continue
            if value is None:
                continue
            setattr(keys, key, int(value) if key == "ibcs" else value)
    return keys


LOCK_NOTE_AFTER = 2.0  # seconds of waiting for the lock before a note says so


def _lock_shared(folder, err):
    """A shared lock on the folder (flock), the one surfgen holds alone while it writes and
    renames the pair; waited for, with a note after LOCK_NOTE_AFTER seconds. The descriptor,
    to be closed when both files are read, or None when the folder cannot be opened (the read
    then names what is wrong)."""
    try:
        fd = os.open(folder, os.O_RDONLY | os.O_DIRECTORY | os.O_CLOEXEC)
    except OSError:
        return None
    start = time.monotonic()
    noted = False
    while True:
        try:
            fcntl.flock(fd, fcntl.LOCK_SH | fcntl.LOCK_NB)
            return fd
        except BlockingIOError:
            pass
        except OSError:
            return fd  # a file system without locks: read as it is
        if not noted and time.monotonic() - start >= LOCK_NOTE_AFTER:
            _say(err, f"note: waiting for the lock on {folder}")
            noted = True
        time.sleep(0.02)


def _read_pair(case, err=sys.stderr):
    """Both surfaces of the case, checked against each other; SurfaceError names the file. Read
    under the lock on tecplot/, so both come from the same run."""
    surfaces = []
    paths = [_in_case(case, "tecplot", name) for name in ("rough_rot.vtk", "rough_nrot.vtk")]
    lock = _lock_shared(_in_case(case, "tecplot"), err)
    try:
        for path in paths:
            try:
                surfaces.append(read_surface(path))
            except OSError as e:
                raise SurfaceError(f"{path}: {e.strerror}") from None
            except SurfaceError as e:
                raise SurfaceError(f"{path}: {e}") from None
    finally:
        if lock is not None:
            os.close(lock)
    turned, unturned = surfaces
    path = paths[1]
    if (turned.ni, turned.nj) != (unturned.ni, unturned.nj):
        raise SurfaceError(f"{path}: DIMENSIONS {unturned.ni} x {unturned.nj} differ from "
                           f"rough_rot.vtk's {turned.ni} x {turned.nj} (not the same run)")
    if not np.array_equal(turned.z, unturned.z, equal_nan=True):
        raise SurfaceError(f"{path}: heights differ from rough_rot.vtk's (not the same run)")
    # the unturned grid's lines, which the map and the panels are measured along
    for name, nodes in (("X", unturned.x[0, :]), ("Y", unturned.y[:, 0])):
        falls = np.flatnonzero(np.diff(nodes) <= 0)
        if falls.size:
            k = int(falls[0]) + 2
            node = f"({k}, 1)" if name == "X" else f"(1, {k})"
            raise SurfaceError(f"{path}: {name} does not increase at node {node}, as an "
                               "unturned grid's does")
    return turned, unturned


def _umask():
    """The process's umask (it can only be read by setting it)."""
    mask = os.umask(0o022)
    os.umask(mask)
    return mask


def _save(fig, output, dpi):
    """The picture written beside its target, to a temporary whose name is returned; a failure
    leaves nothing behind."""
    folder = os.path.dirname(os.path.abspath(output))
    ending = os.path.splitext(output)[1].lower()
    kind, extra = FORMATS[ending]
    fd, tmp = tempfile.mkstemp(prefix=".surface-", suffix=ending + ".tmp", dir=folder)
    try:
        with os.fdopen(fd, "wb") as f:
            with matplotlib.rc_context({"svg.hashsalt": PROG}):  # SVG ids not drawn at random
                fig.savefig(f, format=kind, dpi=dpi, **extra)
        os.chmod(tmp, 0o666 & ~_umask())  # mkstemp made it 0600; a picture is for others too
    except BaseException:
        os.unlink(tmp)
        raise
    return tmp


INTERRUPTS = (signal.SIGINT, signal.SIGTERM, signal.SIGHUP)
_holding = False  # from the first commit on: an interrupt no longer changes the outcome


class _Interrupted(BaseException):
    """An interrupt before the pictures are put in place: the temporaries go on the way out."""

    def __init__(self, sig):
        super().__init__(sig)
        self.sig = sig


def _on_interrupt(sig, frame):
    if not _holding:
        raise _Interrupted(sig)


def program():
    """main() as the program: SIGINT, SIGTERM and SIGHUP (those not ignored) end it by the
    signal once its temporary pictures are removed, or, once a picture is being put in place,
    are dropped, so that the run ends with the status of its commit."""
    for sig in INTERRUPTS:
        if signal.getsignal(sig) is not signal.SIG_IGN:
            signal.signal(sig, _on_interrupt)
    try:
        return main()
    except _Interrupted as e:
        signal.signal(e.sig, signal.SIG_DFL)
        os.kill(os.getpid(), e.sig)
        return 128 + e.sig


class _Commit:
    """The picture put in place with the earlier one kept by a second name (a hard link) until
    the summary line is out, so that a standard output that fails puts the earlier one back."""

    def __init__(self, tmp, output):
        global _holding
        _holding = True
        self.output, self.kept = output, None
        if os.path.lexists(output):
            kept = tmp[:-len(".tmp")] + ".kept"
            try:
                os.link(output, kept)
                self.kept = kept
            except OSError:
                pass  # no hard links here: the summary goes out before the rename instead
        self.tmp = tmp

    def replace(self):
        try:
            os.replace(self.tmp, self.output)
        except BaseException:
            self.drop()
            os.unlink(self.tmp)
            raise

    def put_back(self):
        if self.kept is not None:
            os.replace(self.kept, self.output)
            self.kept = None
        elif os.path.exists(self.tmp):
            os.unlink(self.tmp)
        else:
            os.unlink(self.output)

    def drop(self):
        if self.kept is not None:
            os.unlink(self.kept)
            self.kept = None


def summary(output, surface):
    """The stdout line: the picture written, NI x NJ, height range, missing nodes."""
    span = surface.height_range()
    heights = f"height {span[0]:g} to {span[1]:g}" if span else "no heights"
    return (f"wrote {shown(output)}: {surface.ni} x {surface.nj} nodes, {heights}, "
            f"{int(surface.missing.sum())} missing")


def _stdout_lost(e, err):
    """A standard output that cannot be written is a failure: one line, exit 2."""
    _say(err, f"standard output: write failed: {e.strerror or e}")
    try:  # the text still buffered must not fail again at exit
        os.dup2(os.open(os.devnull, os.O_WRONLY), sys.stdout.fileno())
    except (OSError, ValueError):
        pass
    return 2


def main(argv=None, out=sys.stdout, err=sys.stderr):
    """Run the viewer; returns the exit status."""
    try:
        return _run(argv, out, err)
    except MemoryError:
        print(f"{PROG}: {OUT_OF_MEMORY}", file=err)  # fixed text: nothing to escape
        return 1


def _run(argv, out, err):
    try:
        args = _parser().parse_args(argv)
        least = picture.min_size(args.dpi)
        if args.size[0] < least[0] or args.size[1] < least[1]:
            raise _Usage(f"--size {args.size[0]}x{args.size[1]} leaves the panels no room for "
                         f"their text at --dpi {args.dpi}: give at least {least[0]}x{least[1]} "
                         "or a smaller --dpi")
    except _Usage as e:
        _say(err, f"{e} (see {PROG} --help)")
        return 2
    except OSError as e:  # --help
        return _stdout_lost(e, err)
    found = [] if os.path.exists(_in_case(args.case, "tecplot", "rough_rot.vtk")) \
        else sectors.sector_folders(args.case)
    if found:
        return _run_sectors(args, found, out, err)
    try:
        turned, unturned = _read_pair(args.case, err)
    except SurfaceError as e:
        _say(err, str(e))
        return 2
    keys = _case_keys(args.case, err)

    every = args.every or picture.default_every(turned.ni, turned.nj)
    case = os.path.basename(os.path.abspath(args.case))
    output = args.output or _in_case(args.case, "surface.png")
    memory_room.check(turned.ni * turned.nj * picture.BYTES_PER_NODE + picture.image_bytes(args.size))
    fig = picture.draw(turned, unturned, keys, case, every, args.size, args.dpi)
    try:
        commit = _Commit(_save(fig, output, args.dpi), output)
        if commit.kept is not None or not os.path.lexists(output):
            commit.replace()
    except OSError as e:
        _say(err, f"{output}: {e.strerror or e}")
        return 2
    try:
        try:
            print(summary(output, turned), file=out)
            out.flush()
        except OSError as e:
            commit.put_back()
            return _stdout_lost(e, err)
        if os.path.exists(commit.tmp):  # no kept copy: the rename comes after the summary
            try:
                commit.replace()
            except OSError as e:
                _say(err, f"{output}: {e.strerror or e}")
                return 2
    finally:
        commit.drop()
    return 0


def _run_sectors(args, found, out, err):
    """A folder of sector cases: every pair read (and checked) first, then the one picture of
    them all and, with --each, each sector's own, each put in place as one case's picture is;
    then one line for each picture written."""
    names, pairs, rots, keys = [], [], [], []
    for name, path in found:
        try:
            pairs.append(_read_pair(path, err))
        except SurfaceError as e:
            _say(err, str(e))
            return 2
        k = _case_keys(path, err)
        turned, unturned = pairs[-1]
        c, s, _, _ = picture._turn(unturned, turned)
        # the direction the i axis comes from: the key, else what the files show
        rot = k.rot if k.rot is not None else (math.degrees(math.atan2(c, s)) + 180.0) % 360.0
        names.append(name)
        rots.append(rot)
        keys.append(k)
    size = sectors.picture_size(len(names), args.dpi)
    memory_room.check(sum(t.ni * t.nj for t, _ in pairs) * picture.BYTES_PER_NODE
                      + picture.image_bytes(size))
    drawings = [(args.output or _in_case(args.case, "sectors.png"),
                 lambda: sectors.draw(os.path.basename(os.path.abspath(args.case)), names, pairs,
                                      rots, args.dpi),
                 sectors.summary(shown(args.output or _in_case(args.case, "sectors.png")),
                                 len(names), pairs))]
    if args.each:
        for (name, path), (turned, unturned), k in zip(found, pairs, keys):
            every = args.every or picture.default_every(turned.ni, turned.nj)
            own = _in_case(path, "surface.png")
            drawings.append((own, lambda t=turned, u=unturned, k=k, n=name, e=every:
                             picture.draw(t, u, k, n, e, args.size, args.dpi),
                             summary(own, turned)))
    commits = []
    try:
        for output, draw, _ in drawings:
            try:
                commit = _Commit(_save(draw(), output, args.dpi), output)
                if commit.kept is not None or not os.path.lexists(output):
                    commit.replace()  # on failure it leaves the earlier picture as it was
            except OSError as e:
                _say(err, f"{output}: {e.strerror or e}")
                for done in commits:
                    done.put_back()
                return 2
            commits.append(commit)
        try:
            for _, _, line in drawings:
                print(line, file=out)
            out.flush()
        except OSError as e:
            for commit in commits:
                commit.put_back()
            return _stdout_lost(e, err)
        for commit in commits:
            if os.path.exists(commit.tmp):  # no kept copy: the rename comes after the summary
                try:
                    commit.replace()
                except OSError as e:
                    _say(err, f"{commit.output}: {e.strerror or e}")
                    return 2
    finally:
        for commit in commits:
            commit.drop()
    return 0
