"""What the picture derives from the surfaces: the turn, the growth ratios, the line step."""

import os
import sys
import unittest

import numpy as np

sys.path.insert(0, os.path.join(os.path.dirname(__file__), os.pardir))
from surfgen_view import picture  # noqa: E402
from surfgen_view.vtk_surface import read_surface  # noqa: E402

EXPECTED = os.path.join(os.path.dirname(__file__), os.pardir, os.pardir, "examples", "valley",
                        "expected")


class TurnTest(unittest.TestCase):
    def test_example_turn_and_centre_from_the_files(self):
        # rot = 30 points the grid's +i toward 210 degrees (clockwise from +y), about the centre
        unturned = read_surface(os.path.join(EXPECTED, "rough_nrot.vtk"))
        turned = read_surface(os.path.join(EXPECTED, "rough_rot.vtk"))
        c, s, x0, y0 = picture._turn(unturned, turned)
        np.testing.assert_allclose([c, s], [-0.5, -np.sqrt(0.75)], atol=1e-3)  # coordinates carry 7 digits
        np.testing.assert_allclose([x0, y0], [352000.0, 4125000.0], atol=2.0)


class LayerEdgeTest(unittest.TestCase):
    def test_inner_edge_only_where_the_case_blends(self):
        unturned = read_surface(os.path.join(EXPECTED, "rough_nrot.vtk"))  # -2400..2800, -1600..1920
        xs, ys = picture.layer_edge(unturned, picture.CaseKeys(ibcs=1, alfalayer=384.0))
        self.assertEqual((xs.min(), xs.max(), ys.min(), ys.max()), (-2016, 2416, -1216, 1536))
        cases = [  # no blending drawn for these
            dict(ibcs=0, alfalayer=384.0), dict(ibcs=2, alfalayer=384.0), dict(ibcs=1),
            dict(ibcs=1, alfalayer=0.0), dict(ibcs=1, alfalayer=-5.0),
            dict(ibcs=1, alfalayer=1760.0),  # the layer fills the grid in y
        ]
        for keys in cases:
            with self.subTest(**keys):
                self.assertIsNone(picture.layer_edge(unturned, picture.CaseKeys(**keys)))


class GrowthTest(unittest.TestCase):
    def test_outward_ratios_show_each_zone_and_a_jump(self):
        # widths 8 4 2 1 | 1 (holds the origin) | 2 4 16: 2 outward on both sides, then a jump
        nodes = np.cumsum([-15.5, 8, 4, 2, 1, 1, 2, 4, 16])
        widths, ratios, centre = picture._outward_ratios(nodes)
        self.assertEqual(centre, 4)
        np.testing.assert_array_equal(widths, [8, 4, 2, 1, 1, 2, 4, 16])
        np.testing.assert_array_equal(ratios, [2, 2, 2, 1, np.nan, 2, 2, 4])

    def test_no_cell_holds_the_origin(self):
        widths, ratios, centre = picture._outward_ratios(np.array([1.0, 2.0, 4.0]))
        self.assertIsNone(centre)
        np.testing.assert_array_equal(ratios, [np.nan, 2])


class EveryTest(unittest.TestCase):
    def test_about_fifty_lines(self):
        for ni, nj, every in ((40, 32, 1), (12, 10, 1), (100, 80, 4), (999, 999, 40)):
            with self.subTest(ni=ni, nj=nj):
                self.assertEqual(picture.default_every(ni, nj), every)


if __name__ == "__main__":
    unittest.main()
