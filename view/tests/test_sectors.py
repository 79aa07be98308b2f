"""The picture of a sector set: which folders are sectors, one panel per sector with the wind's
direction and the grid's inflow side where they belong, one scale, and the failures."""

import io
import math
import os
import shutil
import struct
import subprocess
import sys
import tempfile
import unittest

import numpy as np
from matplotlib.backends.backend_agg import FigureCanvasAgg

sys.path.insert(0, os.path.join(os.path.dirname(__file__), os.pardir))
from surfgen_view import cli, sectors  # noqa: E402
from surface_files import surface_text  # noqa: E402


def bearing(degrees):
    """The unit vector of a direction in degrees clockwise from north (+y)."""
    return np.array([math.sin(math.radians(degrees)), math.cos(math.radians(degrees))])


def write_sector(folder, name, rot, ni=9, nj=7, height=lambda x, y: 100.0 + 0.01 * x):
    """A sector case as surfgen leaves it: its keys and both surfaces, turned as surfgen turns
    them (the i axis coming from rot) about the centre (5000, 8000)."""
    case = os.path.join(folder, name)
    os.makedirs(os.path.join(case, "tecplot"))
    with open(os.path.join(case, "preproc.cfg"), "w") as f:
        f.write(f"rot = {rot}\nxcentre = 5000\nycentre = 8000\n")
    with open(os.path.join(case, "korvel.cfg"), "w") as f:
        f.write("ibcs = 0\n")
    i_axis = -bearing(rot)  # +i points to rot + 180
    j_axis = np.array([-i_axis[1], i_axis[0]])
    xs = np.linspace(-400.0, 400.0, ni)
    ys = np.linspace(-300.0, 300.0, nj)
    flat, turned = [], []
    for y in ys:
        for x in xs:
            p = np.array([5000.0, 8000.0]) + x * i_axis + y * j_axis
            z = height(p[0], p[1])
            flat.append((x, y, z))
            turned.append((p[0], p[1], z))
    with open(os.path.join(case, "tecplot", "rough_nrot.vtk"), "w") as f:
        f.write(surface_text(ni, nj, flat))
    with open(os.path.join(case, "tecplot", "rough_rot.vtk"), "w") as f:
        f.write(surface_text(ni, nj, turned))
    return case


def png_size(path):
    with open(path, "rb") as f:
        head = f.read(24)
    return struct.unpack(">II", head[16:24])


class SectorFolderTest(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.mkdtemp()
        self.addCleanup(shutil.rmtree, self.tmp)

    def test_sectors_by_direction_and_other_folders_passed_over(self):
        for name, rot in (("rot270", 270), ("rot022.5", 22.5), ("rot000", 0), ("rot135", 135)):
            write_sector(self.tmp, name, rot)
        os.makedirs(os.path.join(self.tmp, "rot090"))  # no tecplot/: no case
        os.makedirs(os.path.join(self.tmp, "notes", "tecplot"))
        os.makedirs(os.path.join(self.tmp, "rot45", "tecplot"))  # not a sector's name
        names = [n for n, _ in sectors.sector_folders(self.tmp)]
        self.assertEqual(names, ["rot000", "rot022.5", "rot135", "rot270"])

    def test_layout_keeps_every_panel_its_room(self):
        for count, grid in ((1, (1, 1)), (4, (2, 2)), (12, (4, 3)), (16, (4, 4)), (36, (6, 6)),
                            (40, (6, 7))):
            with self.subTest(count=count):
                self.assertEqual(sectors.layout(count), grid)
                w, h = sectors.picture_size(count, 100)
                self.assertGreaterEqual(w, grid[0] * sectors.PANEL * 100)
                self.assertGreaterEqual(h, grid[1] * (sectors.PANEL + sectors.TITLE_ROOM) * 100)


class SectorPictureTest(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.mkdtemp()
        self.addCleanup(shutil.rmtree, self.tmp)

    def run_view(self, *args):
        out, err = io.StringIO(), io.StringIO()
        status = cli.main([self.tmp, *args], out=out, err=err)
        return status, out.getvalue(), err.getvalue()

    def test_one_panel_per_sector_with_its_wind_and_inflow_side(self):
        rots = [0, 22.5, 90, 200, 315]
        for rot in rots:
            write_sector(self.tmp, f"rot{int(rot):03d}" + ("" if rot == int(rot) else ".5"), rot)
        found = sectors.sector_folders(self.tmp)
        pairs = [cli._read_pair(path) for _, path in found]
        fig = sectors.draw("site", [n for n, _ in found], pairs, rots, 100)
        panels = [ax for ax in fig.axes if ax.get_title()]
        self.assertEqual(len(panels), len(rots))
        renderer = FigureCanvasAgg(fig).get_renderer()
        width, height = fig.bbox.width, fig.bbox.height
        for ax, rot, (turned, _) in zip(panels, rots, pairs):
            with self.subTest(rot=rot):
                self.assertIn(f"wind from {rot:g}°", ax.get_title())
                # the inflow side is the grid's i = 1 column
                edge = ax.lines[-1].get_xydata()
                np.testing.assert_allclose(edge[:, 0], turned.x[:, 0])
                np.testing.assert_allclose(edge[:, 1], turned.y[:, 0])
                # the arrow comes from rot, toward the inside of the grid
                arrow = ax.texts[-1]
                step = np.subtract(arrow.xy, arrow.xyann)
                np.testing.assert_allclose(step / np.hypot(*step), -bearing(rot), atol=1e-6)
                tail = np.asarray(arrow.xyann)
                centre = np.array([5000.0, 8000.0])
                self.assertGreater(np.dot(tail - centre, bearing(rot)), 400.0)
                # its title stays within the picture and above its own map
                box = ax.title.get_window_extent(renderer)
                self.assertGreaterEqual(box.x0, 0.0)
                self.assertLessEqual(box.x1, width)
                self.assertLessEqual(box.y1, height)
                self.assertGreaterEqual(box.y0, ax.get_window_extent(renderer).y1 - 1.0)
        # titles of neighbouring panels do not overlap
        boxes = [ax.title.get_window_extent(renderer) for ax in panels]
        for k, a in enumerate(boxes):
            for b in boxes[k + 1:]:
                self.assertFalse(a.overlaps(b))

    def test_the_folder_gets_sectors_png_and_with_each_every_sector_its_own(self):
        for rot in (0, 90, 180, 270):
            write_sector(self.tmp, f"rot{rot:03d}", rot)
        status, out, err = self.run_view()
        self.assertEqual((status, err), (0, ""))
        picture_path = os.path.join(self.tmp, "sectors.png")
        self.assertEqual(out, f"wrote {picture_path}: 4 sectors, height 146 to 154, 0 missing\n")
        self.assertEqual(png_size(picture_path), sectors.picture_size(4, 100))
        self.assertFalse(os.path.exists(os.path.join(self.tmp, "rot000", "surface.png")))
        status, out, err = self.run_view("--each", "--size", "900x600")
        self.assertEqual(status, 0, err)
        self.assertEqual(len(out.splitlines()), 5)
        for rot in (0, 90, 180, 270):
            own = os.path.join(self.tmp, f"rot{rot:03d}", "surface.png")
            self.assertEqual(png_size(own), (900, 600))

    def test_a_sector_that_cannot_be_read_draws_nothing(self):
        for rot in (0, 120, 240):
            write_sector(self.tmp, f"rot{rot:03d}", rot)
        broken = os.path.join(self.tmp, "rot120", "tecplot", "rough_rot.vtk")
        with open(broken, "r+") as f:
            f.truncate(300)
        status, out, err = self.run_view()
        self.assertEqual(status, 2)
        self.assertEqual(out, "")
        self.assertTrue(err.startswith(f"surfgen-view: {broken}: "), err)
        self.assertFalse(os.path.exists(os.path.join(self.tmp, "sectors.png")))

    def test_stdout_that_cannot_be_written_leaves_every_picture_as_it_was(self):
        for rot in (0, 180):
            write_sector(self.tmp, f"rot{rot:03d}", rot)
        earlier = os.path.join(self.tmp, "rot000", "surface.png")
        with open(earlier, "wb") as f:
            f.write(b"old")
        script = os.path.join(os.path.dirname(__file__), os.pardir, "surfgen-view")
        with open("/dev/full", "w") as full:
            p = subprocess.run([sys.executable, script, "--each"], cwd=self.tmp, stdout=full,
                               stderr=subprocess.PIPE, timeout=120,
                               env=dict(os.environ, PYTHONDONTWRITEBYTECODE="1"))
        self.assertEqual(p.returncode, 2, p.stderr)
        with open(earlier, "rb") as f:
            self.assertEqual(f.read(), b"old")
        self.assertEqual(sorted(os.listdir(self.tmp)), ["rot000", "rot180"])
        self.assertEqual(sorted(os.listdir(os.path.join(self.tmp, "rot000"))),
                         ["korvel.cfg", "preproc.cfg", "surface.png", "tecplot"])
        self.assertEqual(sorted(os.listdir(os.path.join(self.tmp, "rot180"))),
                         ["korvel.cfg", "preproc.cfg", "tecplot"])

    def test_a_case_folder_is_drawn_as_one_case_even_beside_sectors(self):
        write_sector(self.tmp, "rot000", 0)
        case = write_sector(self.tmp, "case", 30)
        shutil.move(os.path.join(self.tmp, "rot000"), os.path.join(case, "rot000"))
        out, err = io.StringIO(), io.StringIO()
        self.assertEqual(cli.main([case], out=out, err=err), 0, err.getvalue())
        self.assertTrue(os.path.exists(os.path.join(case, "surface.png")))
        self.assertFalse(os.path.exists(os.path.join(case, "sectors.png")))


if __name__ == "__main__":
    unittest.main()
