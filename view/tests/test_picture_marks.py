"""The marks of the picture that colours do not show: the legend, the arrows and their labels,
the turn of a grid of one column, a key that ends at the last column, and a failed save."""

import math
import os
import sys
import tempfile
import unittest

import numpy as np

sys.path.insert(0, os.path.join(os.path.dirname(__file__), os.pardir))
from surfgen_view import cli, keywords, picture  # noqa: E402
from surfgen_view.vtk_surface import read_surface  # noqa: E402
from surface_files import grid_nodes, surface_text  # noqa: E402

ROOT = os.path.join(os.path.dirname(__file__), os.pardir, os.pardir)
VALLEY = os.path.join(ROOT, "examples", "valley", "expected")
WITH_MISSING = os.path.join(ROOT, "tests", "golden", "fine_only_nodes_outside_ibcs0", "expected")
VALLEY_KEYS = picture.CaseKeys(rot=30.0, xcentre=352000.0, ycentre=4125000.0, ibcs=1,
                               alfalayer=384.0)


def drawn(folder, keys):
    unturned = read_surface(os.path.join(folder, "rough_nrot.vtk"))
    turned = read_surface(os.path.join(folder, "rough_rot.vtk"))
    every = picture.default_every(unturned.ni, unturned.nj)
    return picture.draw(turned, unturned, keys, "case", every, (1400, 1000), 100), turned


def arrows(fig):
    """The map's arrows as {label: unit direction}, each label paired with the arrow before it."""
    found, start = {}, None
    for a in fig.axes[0].texts:
        if a.get_text() == "":
            start = np.subtract(a.xy, a.xyann)
        else:
            found[a.get_text()] = start / np.hypot(*start)
    return found


def bearing(degrees):
    """The unit vector of a direction in degrees clockwise from north (+y)."""
    return np.array([math.sin(math.radians(degrees)), math.cos(math.radians(degrees))])


class LegendTest(unittest.TestCase):
    def test_labels_of_the_example(self):
        fig, _ = drawn(VALLEY, VALLEY_KEYS)
        self.assertEqual([t.get_text() for t in fig.legends[0].get_texts()],
                         ["grid: every line", "blending layer, inner edge (384 from the edges)",
                          "centre (352000.0, 4125000.0)"])

    def test_missing_nodes_counted_from_the_heights(self):
        fig, turned = drawn(WITH_MISSING, picture.CaseKeys(ibcs=0))
        with open(os.path.join(WITH_MISSING, "rough_rot.vtk")) as f:
            heights = f.read().split("LOOKUP_TABLE default\n")[1].split()
        missing = sum(1 for h in heights if float(h) == -999.0)
        self.assertGreater(missing, 0)
        labels = [t.get_text() for t in fig.legends[0].get_texts()]
        self.assertIn(f"missing (-999.0): {missing} nodes", labels)
        self.assertEqual(len(labels), 3)  # grid, missing, centre: no blending with ibcs 0


class ArrowTest(unittest.TestCase):
    def test_arrows_point_along_the_grid_axes_and_name_rot(self):
        # rot = 30: +i comes from 30 degrees, so it points toward 210; +j a quarter turn left
        for keys, label in ((VALLEY_KEYS, "+i  (rot = 30°)"),
                            (picture.CaseKeys(), None)):  # rot unknown: taken from the files
            with self.subTest(rot=keys.rot):
                found = arrows(drawn(VALLEY, keys)[0])
                i_label = next(k for k in found if k.startswith("+i"))
                if label is not None:
                    self.assertEqual(i_label, label)
                else:
                    self.assertAlmostEqual(float(i_label.split("= ")[1].rstrip("°)")), 30.0,
                                           places=2)
                np.testing.assert_allclose(found[i_label], bearing(210.0), atol=1e-3)
                np.testing.assert_allclose(found["+j"], bearing(120.0), atol=1e-3)


class OneColumnTurnTest(unittest.TestCase):
    def test_turn_and_shift_of_a_single_column(self):
        angle = math.radians(35.0)
        c, s = math.cos(angle), math.sin(angle)
        x0, y0 = 1000.0, -500.0
        plain = grid_nodes([2.0], [-40.0, 0.0, 60.0], lambda i, j: 5.0)
        turned = [(c * x - s * y + x0, s * x + c * y + y0, z) for x, y, z in plain]
        with tempfile.TemporaryDirectory() as tmp:
            files = []
            for name, nodes in (("nrot", plain), ("rot", turned)):
                files.append(os.path.join(tmp, name + ".vtk"))
                with open(files[-1], "w") as f:
                    f.write(surface_text(1, 3, nodes))
            got = picture._turn(read_surface(files[0]), read_surface(files[1]))
        np.testing.assert_allclose(got[:2], [c, s], atol=1e-5)
        np.testing.assert_allclose(got[2:], [x0, y0], atol=1e-2)


class LastColumnKeyTest(unittest.TestCase):
    def test_key_ending_at_column_70_counts_and_has_no_number(self):
        lines = [(" " * 67 + "rot").ljust(70)] + [" " * 70] * 99
        with self.assertRaises(keywords.KeywordError):
            keywords.lookup(lines, "rot")
        self.assertIsNone(keywords.lookup([(" " * 66 + "rota").ljust(70)] + lines[1:], "rot"))


class FailedSaveTest(unittest.TestCase):
    def test_failed_save_leaves_the_earlier_picture_and_no_temporary(self):
        class Refusing:
            def savefig(self, f, **kwargs):
                f.write(b"partial")
                raise OSError(28, "No space left on device")

        with tempfile.TemporaryDirectory() as tmp:
            output = os.path.join(tmp, "surface.png")
            with open(output, "wb") as f:
                f.write(b"earlier")
            with self.assertRaises(OSError):
                cli._save(Refusing(), output, 100)
            self.assertEqual(os.listdir(tmp), ["surface.png"])
            with open(output, "rb") as f:
                self.assertEqual(f.read(), b"earlier")


if __name__ == "__main__":
    unittest.main()
