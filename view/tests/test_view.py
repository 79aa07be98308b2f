"""surfgen-view end to end: the real script on scratch copies of case directories."""

import fcntl
import io
import os
import resource
import shutil
import signal
import stat
import struct
import subprocess
import sys
import tempfile
import time
import unittest
from unittest import mock

import matplotlib.figure
import numpy as np
from matplotlib.image import imread

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.normpath(os.path.join(HERE, os.pardir, os.pardir))
SCRIPT = os.path.join(ROOT, "view", "surfgen-view")
VALLEY = os.path.join(ROOT, "examples", "valley")
WITH_MISSING = os.path.join(ROOT, "tests", "golden", "fine_only_nodes_outside_ibcs0")
sys.path.insert(0, os.path.join(ROOT, "view"))
from surfgen_view import cli, memory_room, vtk_surface  # noqa: E402


def scratch_case(tmp, source):
    """A copy of the case's keyword files with its expected surfaces in tecplot/."""
    case = os.path.join(tmp, os.path.basename(source))
    os.makedirs(os.path.join(case, "tecplot"))
    for name in ("korvel.cfg", "preproc.cfg"):
        shutil.copy(os.path.join(source, name), case)
    for name in ("rough_rot.vtk", "rough_nrot.vtk"):
        shutil.copy(os.path.join(source, "expected", name), os.path.join(case, "tecplot"))
    return case


def run(case, *args):
    env = dict(os.environ, PYTHONDONTWRITEBYTECODE="1")
    p = subprocess.run([sys.executable, SCRIPT, *args], cwd=case, capture_output=True,
                       env=env, timeout=120)
    return p.returncode, p.stdout.decode(), p.stderr.decode()


def png_size(path):
    with open(path, "rb") as f:
        head = f.read(24)
    assert head[:8] == b"\x89PNG\r\n\x1a\n", "not a PNG"
    return struct.unpack(">II", head[16:24])


def magenta_pixels(path):
    rgb = imread(path)[..., :3]
    return int(np.sum((rgb[..., 0] > 0.9) & (rgb[..., 1] < 0.1) & (rgb[..., 2] > 0.9)))


class RenderTest(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.mkdtemp()
        self.addCleanup(shutil.rmtree, self.tmp)

    def test_example_case(self):
        case = scratch_case(self.tmp, VALLEY)
        self.assertEqual(run(case), (0, "wrote surface.png: 40 x 32 nodes, height 98.5495 to "
                                        "261.365, 0 missing\n", ""))
        png = os.path.join(case, "surface.png")
        self.assertEqual(png_size(png), (1600, 1000))
        rgb = imread(png)[..., :3]
        colours = np.unique((rgb * 255).astype(np.uint8).reshape(-1, 3), axis=0)
        self.assertGreater(len(colours), 500)  # shaded terrain, not a blank or flat canvas
        self.assertGreater(np.mean(rgb.min(axis=2) < 0.95), 0.2)
        self.assertEqual(magenta_pixels(png), 0)
        self.assertEqual(sorted(os.listdir(os.path.join(case, "tecplot"))),
                         ["rough_nrot.vtk", "rough_rot.vtk"])  # nothing written inside tecplot/

    def test_missing_nodes_marked_and_options(self):
        case = scratch_case(self.tmp, WITH_MISSING)
        out = os.path.join(self.tmp, "small.png")
        status, stdout, stderr = run(self.tmp, os.path.basename(case), "-o", out,
                                     "--size", "800x500", "--dpi", "80", "--every", "3")
        self.assertEqual((status, stderr), (0, ""))
        self.assertEqual(stdout, f"wrote {out}: 12 x 10 nodes, height 253.708 to 314.245, "
                                 "54 missing\n")
        self.assertEqual(png_size(out), (800, 500))
        self.assertGreater(magenta_pixels(out), 1000)
        self.assertFalse(os.path.exists(os.path.join(case, "surface.png")))


    def test_smallest_size_draws_and_one_less_is_refused(self):
        case = scratch_case(self.tmp, WITH_MISSING)
        status, _, stderr = run(case, "--size", "843x530")
        self.assertEqual((status, stderr), (0, ""))
        self.assertEqual(png_size(os.path.join(case, "surface.png")), (843, 530))
        for size in ("842x530", "843x529", "737x470"):
            with self.subTest(size=size):
                self.assertEqual(run(case, "--size", size, "--dpi", "100"),
                                 (2, "", f"surfgen-view: --size {size} leaves the panels no room "
                                         "for their text at --dpi 100: give at least 843x530 or "
                                         "a smaller --dpi (see surfgen-view --help)\n"))

    def test_picture_mode_follows_the_umask(self):
        case = scratch_case(self.tmp, WITH_MISSING)
        png = os.path.join(case, "surface.png")
        for mask, mode in ((0o022, 0o644), (0o077, 0o600), (0o002, 0o664), (0o000, 0o666)):
            with self.subTest(umask=oct(mask)):
                old = os.umask(mask)
                try:
                    status, _, stderr = run(case, "--size", "843x530")
                finally:
                    os.umask(old)
                self.assertEqual((status, stderr), (0, ""))
                self.assertEqual(stat.S_IMODE(os.stat(png).st_mode), mode)

    def test_keys_that_cannot_be_had_are_left_out_with_a_note(self):
        cases = [  # (preproc.cfg made by, the note on stderr)
            (lambda path: open(path, "w").write("# rot\nrot = 30\n"),
             "surfgen-view: note: preproc.cfg:1:7: key 'rot': cannot read a number from ''; "
             "left out\n"),
            (os.mkfifo, "surfgen-view: note: preproc.cfg: not a regular file; drawn without "
                        "its keys\n"),  # a FIFO with no writer: read at once, no wait
            (lambda path: os.symlink("/dev/zero", path),
             "surfgen-view: note: preproc.cfg: not a regular file; drawn without its keys\n"),
        ]
        for make, note in cases:
            with self.subTest(note=note):
                case = scratch_case(tempfile.mkdtemp(dir=self.tmp), WITH_MISSING)
                os.remove(os.path.join(case, "preproc.cfg"))
                make(os.path.join(case, "preproc.cfg"))
                status, stdout, stderr = run(case, "--size", "843x530")
                self.assertEqual((status, stderr), (0, note))
                self.assertTrue(stdout.startswith("wrote surface.png: 12 x 10 nodes"), stdout)

    def test_kind_of_picture_follows_the_name(self):
        case = scratch_case(self.tmp, WITH_MISSING)
        starts = {"a.png": b"\x89PNG\r\n\x1a\n", "a.jpg": b"\xff\xd8\xff",
                  "A.JPEG": b"\xff\xd8\xff", "a.pdf": b"%PDF-", "a.svg": b"<?xml"}
        for name, start in starts.items():
            with self.subTest(name=name):
                status, stdout, stderr = run(case, "-o", name, "--size", "800x500", "--dpi", "80")
                self.assertEqual((status, stderr), (0, ""))
                self.assertTrue(stdout.startswith(f"wrote {name}: 12 x 10 nodes"), stdout)
                with open(os.path.join(case, name), "rb") as f:
                    self.assertEqual(f.read(len(start)), start)
        self.assertEqual(imread(os.path.join(case, "a.jpg")).shape[:2], (500, 800))
        with open(os.path.join(case, "a.svg"), "rb") as f:
            svg = f.read()
        run(case, "-o", "a.svg", "--size", "800x500", "--dpi", "80")
        with open(os.path.join(case, "a.svg"), "rb") as f:
            self.assertEqual(f.read(), svg)  # the same surface gives the same file


class FailTest(unittest.TestCase):
    """A bad surface: one line naming the file on stderr, exit 2, no picture touched."""

    def setUp(self):
        self.tmp = tempfile.mkdtemp()
        self.addCleanup(shutil.rmtree, self.tmp)
        self.case = scratch_case(self.tmp, VALLEY)
        with open(os.path.join(self.case, "surface.png"), "wb") as f:
            f.write(b"old")

    def fails(self, *args):
        status, stdout, stderr = run(self.case, *args)
        self.assertEqual((status, stdout), (2, ""))
        self.assertEqual(stderr.count("\n"), 1, stderr)
        with open(os.path.join(self.case, "surface.png"), "rb") as f:
            self.assertEqual(f.read(), b"old")
        return stderr

    def rewrite(self, name, edit):
        path = os.path.join(self.case, "tecplot", name)
        with open(path) as f:
            text = f.read()
        with open(path, "w") as f:
            f.write(edit(text))

    def test_truncated_file(self):
        self.rewrite("rough_rot.vtk", lambda t: t[:len(t) // 3])
        self.assertEqual(self.fails(), "surfgen-view: tecplot/rough_rot.vtk: truncated: "
                                       "the point list holds 1704 of 3840 numbers\n")

    def test_wrong_dimensions(self):
        self.rewrite("rough_nrot.vtk", lambda t: t.replace("DIMENSIONS 040 032", "DIMENSIONS 032 040"))
        self.assertEqual(self.fails(), "surfgen-view: tecplot/rough_nrot.vtk: DIMENSIONS 32 x 40 "
                                       "differ from rough_rot.vtk's 40 x 32 (not the same run)\n")
        self.rewrite("rough_nrot.vtk", lambda t: t.replace("032 040 001", "040 032 003"))
        self.assertEqual(self.fails(), "surfgen-view: tecplot/rough_nrot.vtk: DIMENSIONS 40 32 3 "
                                       "is not one layer of nodes (NI NJ 1)\n")

    def test_hostile_files(self):
        """Each gives one line and exit 2, at once: no traceback, no wait, no memory blown."""
        rot = os.path.join(self.case, "tecplot", "rough_rot.vtk")

        def edit(old, new):
            def change():
                with open(rot, "rb") as f:
                    data = f.read()
                with open(rot, "wb") as f:
                    f.write(data.replace(old, new, 1))
            return change

        def replace(make):
            def change():
                os.remove(rot)
                make(rot)
            return change

        def grow(size):
            def change():
                os.truncate(rot, size)  # sparse: no disk taken
            return change
        cases = [  # (change to rough_rot.vtk, its report)
            (edit(b"DIMENSIONS 040", b"DIMENSIONS 04\xb2"),
             "DIMENSIONS field '04\\xb2' is not a count"),
            (edit(b"        3.518144E+05", b"                 NaN"),
             "the point list: X of node (1, 1) is not finite"),
            (edit(b"        4.127878E+06", b"            Infinity"),
             "the point list: Y of node (1, 1) is not finite"),
            (edit(b"LOOKUP_TABLE default\n        1.885180E+02",
                  b"LOOKUP_TABLE default\n        1.000000E+39"),
             "the scalar list Z: Z of node (1, 1) is not finite"),
            (replace(os.mkfifo), "not a regular file"),
            (replace(lambda path: os.symlink("/dev/zero", path)), "not a regular file"),
            (replace(os.mkdir), "Is a directory"),
            (grow(5 << 30), "5368709120 bytes, more than a surface of DIMENSIONS 40 x 32 takes "
                            "(at most 110457)"),
            (grow(110458), "110458 bytes, more than a surface of DIMENSIONS 40 x 32 takes "
                           "(at most 110457)"),
        ]
        for change, report in cases:
            with self.subTest(report=report):
                if os.path.isdir(rot) and not os.path.islink(rot):
                    os.rmdir(rot)
                else:
                    os.remove(rot)
                shutil.copy(os.path.join(VALLEY, "expected", "rough_rot.vtk"), rot)
                change()
                self.assertEqual(self.fails(), f"surfgen-view: tecplot/rough_rot.vtk: {report}\n")

    def test_unturned_grid_that_does_not_increase(self):
        cases = [  # (second node's X or Y as written in both files, the report)
            ("-2.112755E+03", "-2.400000E+03", "X does not increase at node (2, 1)"),
            ("-1.348649E+03", "-1.600000E+03", "Y does not increase at node (1, 2)"),
        ]
        for good, bad, report in cases:
            with self.subTest(report=report):
                self.rewrite("rough_nrot.vtk", lambda t: t.replace(good, bad, 1))
                self.assertEqual(self.fails(), f"surfgen-view: tecplot/rough_nrot.vtk: {report}, "
                                               "as an unturned grid's does\n")
                shutil.copy(os.path.join(VALLEY, "expected", "rough_nrot.vtk"),
                            os.path.join(self.case, "tecplot"))

    def test_files_of_different_runs(self):
        self.rewrite("rough_nrot.vtk", lambda t: t.replace("1.885180E+02", "1.885181E+02"))
        self.assertIn("heights differ from rough_rot.vtk's", self.fails())

    def test_missing_file_and_bad_option(self):
        self.assertIn("--size", self.fails("--size", "10x10"))
        for name in ("surface.gif", "surface"):  # a kind not written is refused, not PNG bytes
            with self.subTest(name=name):
                self.assertEqual(self.fails("-o", name),
                                 f"surfgen-view: argument -o: '{name}' does not end in .png, "
                                 ".jpg, .jpeg, .pdf or .svg, the kinds of picture written "
                                 "(see surfgen-view --help)\n")
                self.assertFalse(os.path.exists(os.path.join(self.case, name)))
        os.remove(os.path.join(self.case, "tecplot", "rough_rot.vtk"))
        self.assertEqual(self.fails(), "surfgen-view: tecplot/rough_rot.vtk: "
                                       "No such file or directory\n")

    def test_stdout_that_cannot_be_written(self):
        # buffered as on a fresh machine, and unbuffered as PYTHONUNBUFFERED makes it
        plain = {k: v for k, v in os.environ.items() if k != "PYTHONUNBUFFERED"}
        for args, unbuffered in ((a, u) for a in ((), ("--help",)) for u in ((), ("1",))):
            env = dict(plain, PYTHONDONTWRITEBYTECODE="1")
            env.update({"PYTHONUNBUFFERED": u for u in unbuffered})
            with self.subTest(args=args, unbuffered=unbuffered), open("/dev/full", "w") as full:
                p = subprocess.run([sys.executable, SCRIPT, *args], cwd=self.case, stdout=full,
                                   stderr=subprocess.PIPE, env=env, timeout=120)
            self.assertEqual((p.returncode, p.stderr.decode()),
                             (2, "surfgen-view: standard output: write failed: "
                                 "No space left on device\n"))
            # exit 2 means the earlier picture: put back, nothing left beside it
            with open(os.path.join(self.case, "surface.png"), "rb") as f:
                self.assertEqual(f.read(), b"old")
            self.assertEqual(sorted(os.listdir(self.case)),
                             ["korvel.cfg", "preproc.cfg", "surface.png", "tecplot"])
        # and without an earlier picture, none is left
        os.remove(os.path.join(self.case, "surface.png"))
        with open("/dev/full", "w") as full:
            p = subprocess.run([sys.executable, SCRIPT], cwd=self.case, stdout=full,
                               stderr=subprocess.PIPE, timeout=120)
        self.assertEqual(p.returncode, 2)
        self.assertEqual(sorted(os.listdir(self.case)), ["korvel.cfg", "preproc.cfg", "tecplot"])

    def test_names_are_escaped_on_stdout_and_stderr(self):
        name = "a\x1b[2J\x7f\u00e9.png"
        shown = "a\\x1b[2J\\x7f\\xc3\\xa9.png"
        status, stdout, stderr = run(self.case, "-o", name)
        self.assertEqual((status, stderr), (0, ""))
        self.assertTrue(stdout.startswith(f"wrote {shown}: 40 x 32 nodes"), stdout)
        self.assertTrue(os.path.exists(os.path.join(self.case, name)))
        folder = os.path.join(self.tmp, "c\x7f\x1b]0;x\x07")
        os.rename(self.case, folder)
        os.remove(os.path.join(folder, "tecplot", "rough_rot.vtk"))
        status, stdout, stderr = run(self.tmp, os.path.basename(folder))
        self.assertEqual((status, stdout), (2, ""))
        self.assertEqual(stderr, "surfgen-view: c\\x7f\\x1b]0;x\\x07/tecplot/rough_rot.vtk: "
                                 "No such file or directory\n")


class InterruptTest(unittest.TestCase):
    """SIGINT, SIGTERM or SIGHUP while the picture is being written: the viewer ends by the
    signal, the earlier picture as it was and no temporary beside it."""

    def test_signal_while_saving(self):
        tmp = tempfile.mkdtemp()
        self.addCleanup(shutil.rmtree, tmp)
        case = scratch_case(tmp, VALLEY)
        png = os.path.join(case, "surface.png")
        for sig in (signal.SIGTERM, signal.SIGINT, signal.SIGHUP):
            with self.subTest(sig=sig):
                with open(png, "wb") as f:
                    f.write(b"old")
                # a large picture, so that saving takes long enough to be caught at it
                view = subprocess.Popen([sys.executable, SCRIPT, "--size", "12000x8000"],
                                        cwd=case, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                        env=dict(os.environ, PYTHONDONTWRITEBYTECODE="1"))
                self.addCleanup(view.kill)
                caught = False
                while view.poll() is None and not caught:
                    caught = any(n.endswith(".tmp") for n in os.listdir(case))
                    time.sleep(0.001)
                self.assertTrue(caught, "no temporary seen while the viewer ran")
                view.send_signal(sig)
                out, err = view.communicate(timeout=120)
                self.assertEqual((view.returncode, out, err), (-sig, b"", b""))
                with open(png, "rb") as f:
                    self.assertEqual(f.read(), b"old")
                self.assertEqual(sorted(os.listdir(case)),
                                 ["korvel.cfg", "preproc.cfg", "surface.png", "tecplot"])


class LockTest(unittest.TestCase):
    """The pair is read under the lock surfgen holds on tecplot/ while it writes and renames
    both files: a viewer started meanwhile waits, and then reads the new pair whole."""

    def test_waits_for_the_writer_and_reads_its_pair(self):
        tmp = tempfile.mkdtemp()
        self.addCleanup(shutil.rmtree, tmp)
        case = scratch_case(tmp, VALLEY)
        tecplot = os.path.join(case, "tecplot")
        writer = os.open(tecplot, os.O_RDONLY | os.O_DIRECTORY)
        self.addCleanup(os.close, writer)
        fcntl.flock(writer, fcntl.LOCK_EX)
        view = subprocess.Popen([sys.executable, SCRIPT], cwd=case, stdout=subprocess.PIPE,
                                stderr=subprocess.PIPE,
                                env=dict(os.environ, PYTHONDONTWRITEBYTECODE="1"))
        self.addCleanup(view.kill)
        with self.assertRaises(subprocess.TimeoutExpired):
            view.wait(timeout=3)
        # the writer's new pair (another run's), the first file renamed before the other
        for name in ("rough_rot.vtk", "rough_nrot.vtk"):
            path = os.path.join(tecplot, name)
            shutil.copy(os.path.join(WITH_MISSING, "expected", name), path + ".new")
            os.replace(path + ".new", path)
        fcntl.flock(writer, fcntl.LOCK_UN)
        out, err = view.communicate(timeout=120)
        self.assertEqual(view.returncode, 0, err)
        self.assertEqual(out.decode(), "wrote surface.png: 12 x 10 nodes, height 253.708 to "
                                       "314.245, 54 missing\n")
        self.assertEqual(err.decode(), "surfgen-view: note: waiting for the lock on tecplot\n")


class RefusedMemoryTest(unittest.TestCase):
    """Refused memory ends as in surfgen: its two lines on stderr, exit 1, no traceback, and the
    picture as it was (no temporary beside it)."""

    def test_refused_while_reading_and_while_saving(self):
        tmp = tempfile.mkdtemp()
        self.addCleanup(shutil.rmtree, tmp)
        case = scratch_case(tmp, VALLEY)
        png = os.path.join(case, "surface.png")
        with open(png, "wb") as f:
            f.write(b"old")
        refused = mock.Mock(side_effect=MemoryError)
        for where in (mock.patch.object(cli, "read_surface", refused),
                      mock.patch.object(matplotlib.figure.Figure, "savefig", refused)):
            with self.subTest(where=where.attribute), where:
                out, err = io.StringIO(), io.StringIO()
                self.assertEqual(cli.main([case], out, err), 1)
                self.assertEqual((out.getvalue(), err.getvalue()),
                                 ("", "surfgen-view: Operating system error: Cannot allocate "
                                      "memory\nAllocation would exceed memory limit\n"))
                with open(png, "rb") as f:
                    self.assertEqual(f.read(), b"old")
                self.assertEqual(sorted(os.listdir(case)),
                                 ["korvel.cfg", "preproc.cfg", "surface.png", "tecplot"])
        self.assertEqual(refused.call_count, 2)

    def test_arrays_that_cannot_fit_are_refused_before_they_are_read(self):
        tmp = tempfile.mkdtemp()
        self.addCleanup(shutil.rmtree, tmp)
        case = scratch_case(tmp, VALLEY)
        parsed = mock.Mock(side_effect=AssertionError("read"))
        for room in ((1 << 20, None), (None, 1 << 20)):
            with self.subTest(room=room), \
                    mock.patch.object(memory_room, "room_now", return_value=room), \
                    mock.patch.object(vtk_surface, "parse_surface", parsed):
                out, err = io.StringIO(), io.StringIO()
                self.assertEqual(cli.main([case], out, err), 1)
                self.assertEqual((out.getvalue(), err.getvalue()),
                                 ("", "surfgen-view: Operating system error: Cannot allocate "
                                      "memory\nAllocation would exceed memory limit\n"))
        parsed.assert_not_called()
        self.assertFalse(os.path.exists(os.path.join(case, "surface.png")))

    def test_under_an_address_space_limit(self):
        """The real script under ulimit -v: the example draws; a pair whose DIMENSIONS declare
        2000 x 2000 nodes (sparse files of 300 MB) is refused at once, the picture as it was."""
        tmp = tempfile.mkdtemp()
        self.addCleanup(shutil.rmtree, tmp)
        case = scratch_case(tmp, VALLEY)
        limit = 700 << 20

        def limited():
            resource.setrlimit(resource.RLIMIT_AS, (limit, limit))
        env = dict(os.environ, PYTHONDONTWRITEBYTECODE="1", OPENBLAS_NUM_THREADS="1")
        p = subprocess.run([sys.executable, SCRIPT], cwd=case, capture_output=True, env=env,
                           preexec_fn=limited, timeout=120)
        self.assertEqual(p.returncode, 0, p.stderr.decode())
        with open(os.path.join(case, "surface.png"), "rb") as f:
            picture = f.read()
        for name in ("rough_rot.vtk", "rough_nrot.vtk"):
            path = os.path.join(case, "tecplot", name)
            with open(path, "r+b") as f:
                head = f.read(200).replace(b"DIMENSIONS 040 032", b"DIMENSIONS 2000 2000", 1)
                head = head.replace(b"POINTS 00001280", b"POINTS 4000000", 1)
                f.seek(0)
                f.write(head)
                f.truncate(300 << 20)
        p = subprocess.run([sys.executable, SCRIPT], cwd=case, capture_output=True, env=env,
                           preexec_fn=limited, timeout=20)
        self.assertEqual((p.returncode, p.stdout, p.stderr.decode()),
                         (1, b"", "surfgen-view: Operating system error: Cannot allocate "
                                  "memory\nAllocation would exceed memory limit\n"))
        with open(os.path.join(case, "surface.png"), "rb") as f:
            self.assertEqual(f.read(), picture)


if __name__ == "__main__":
    unittest.main()
