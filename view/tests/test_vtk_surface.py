"""Reading the surface files: what is read, and the one-line reason when it is not one."""

import os
import sys
import unittest

import numpy as np

sys.path.insert(0, os.path.join(os.path.dirname(__file__), os.pardir))
sys.path.insert(0, os.path.dirname(__file__))
from surfgen_view.vtk_surface import SurfaceError, parse_surface  # noqa: E402
from surface_files import grid_nodes, surface_text  # noqa: E402

XS, YS = [-15.0, -5.0, 5.0], [-2.5, 2.5]
HEIGHTS = {(0, 0): 12.25, (1, 0): -999.0, (2, 0): 30.5, (0, 1): 0.0, (1, 1): 8.0, (2, 1): -3.0}
SMALL = surface_text(3, 2, grid_nodes(XS, YS, lambda i, j: HEIGHTS[i, j]))


class ReadTest(unittest.TestCase):
    def test_small_surface(self):
        s = parse_surface(SMALL.encode())
        self.assertEqual((s.ni, s.nj), (3, 2))
        self.assertEqual(s.x.tolist(), [XS, XS])  # rows are j, i runs fastest
        self.assertEqual(s.y.tolist(), [[YS[0]] * 3, [YS[1]] * 3])
        self.assertEqual(s.z.tolist(), [[12.25, -999.0, 30.5], [0.0, 8.0, -3.0]])
        self.assertEqual(s.missing.tolist(), [[False, True, False], [False, False, False]])
        self.assertEqual(s.height_range(), (-3.0, 30.5))

    def test_all_missing_has_no_range(self):
        s = parse_surface(surface_text(2, 1, grid_nodes([0, 1], [0], lambda i, j: -999.0))
                          .encode())
        self.assertIsNone(s.height_range())
        self.assertEqual(int(s.missing.sum()), 2)


class RejectTest(unittest.TestCase):
    def reason(self, text):
        with self.assertRaises(SurfaceError) as caught:
            parse_surface(text.encode())
        reason = str(caught.exception)
        self.assertNotIn("\n", reason)
        return reason

    def test_truncated(self):
        lines = SMALL.split("\n")
        cases = [  # (text, reason holds)
            ("", "not a legacy VTK file"),
            ("\n".join(lines[:4]) + "\n", "truncated"),
            ("\n".join(lines[:8]) + "\n", "truncated: the point list holds 6 of 18 numbers"),
            ("\n".join(lines[:12]) + "\n", "truncated: no POINT_DATA"),
            ("\n".join(lines[:-3]) + "\n", "truncated: the scalar list Z holds 4 of 6"),
            (SMALL[:-30], "the scalar list Z"),
        ]
        for text, want in cases:
            with self.subTest(want=want, size=len(text)):
                self.assertIn(want, self.reason(text))

    def test_wrong_dimensions(self):
        nodes = grid_nodes(XS, YS, lambda i, j: 1.0)
        cases = [
            ("003 002 002", "not one layer of nodes"),
            ("002 002 001", "POINTS 6 does not match DIMENSIONS 2 x 2 = 4"),
            ("003 002", "not a DIMENSIONS line"),
            ("*** 002 001", "more than 999 nodes"),
            ("003 000 001", "not one layer of nodes"),
        ]
        for dims, want in cases:
            with self.subTest(dims=dims):
                self.assertIn(want, self.reason(surface_text(3, 2, nodes, dims=dims)))

    def test_not_a_surface(self):
        cases = [
            (SMALL.replace("STRUCTURED_GRID", "POLYDATA"), "line 4 is 'DATASET POLYDATA'"),
            (SMALL.replace("1.225000E+01", "1.22500OE+01", 1), "'1.22500OE+01' is not a number"),
            (SMALL.replace("POINT_DATA 000006", "POINT_DATA 000005"), "POINT_DATA 5"),
            (SMALL.replace("SCALARS Z", "SCALARS H"), "no 'SCALARS Z FLOAT 1'"),
        ]
        for text, want in cases:
            with self.subTest(want=want):
                self.assertIn(want, self.reason(text))


if __name__ == "__main__":
    unittest.main()
