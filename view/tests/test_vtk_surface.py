"""Reading the surface files: what is read, and the one-line reason when it is not one."""

import os
import sys
import unittest

import numpy as np

sys.path.insert(0, os.path.join(os.path.dirname(__file__), os.pardir))
sys.path.insert(0, os.path.dirname(__file__))
from surfgen_view import vtk_surface  # noqa: E402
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


class QuickReadTest(unittest.TestCase):
    """Fields laid out as surfgen writes them are read without numpy's parser: the same
    doubles, and any other layout or an exponent beyond the exact powers of ten left to it."""

    def test_same_numbers_as_the_full_parse(self):
        rng = np.random.default_rng(7)
        values = np.concatenate([
            rng.choice([-1.0, 1.0], 3000) * rng.uniform(1.0, 9.9, 3000)
            * 10.0 ** rng.integers(-16, 28, 3000),
            [0.0, -0.0, 1.0, -1.0, 9.999999e28, 1e-16, -1.234567e-16, 352000.0, 4125000.0,
             -999.0, 0.1, 0.3, 2.5e-5]]).astype(np.float32)
        text = "".join(f"{v:20.6E}\n" for v in values).encode()
        quick = vtk_surface._fixed_fields(memoryview(text), len(values), 1)
        self.assertIsNotNone(quick)
        full = vtk_surface._parsed_numbers(text, len(values), "z")
        np.testing.assert_array_equal(quick, full)
        np.testing.assert_array_equal(np.signbit(quick), np.signbit(full))  # -0.0 stays so

    def test_other_layouts_are_left_to_the_full_parse(self):
        cases = [  # (text of one line of three fields, why the quick way declines it)
            (f"{1.0:20.6E} {2.0:20.6E} {1e-17:20.6E}\n", "exponent -17: no exact power"),
            (f"{1.0:20.6E} {2.0:20.6E} {1e29:20.6E}\n", "exponent 29: no exact power"),
            (f"{1.0:20.6E}\t{2.0:20.6E} {3.0:20.6E}\n", "a tab between fields"),
            (f"{1.0:20.6E} {2.0:20.6E} {3.0:20.6E}\r", "a CR for the line end"),
            (f"{1.0:20.5E}  {2.0:20.6E} {3.0:20.6E}\n", "five decimals"),
            (f"{'NaN':>20} {2.0:20.6E} {3.0:20.6E}\n", "NaN"),
            (f"{1.0:20.6E} {2.0:20.6E} {'1.000000E+0x':>20}\n", "a letter for a digit"),
            (f"{1.0:20.6E} {2.0:20.6E} {'+1.000000E+00':>20}\n", "a plus sign"),
        ]
        for text, why in cases:
            with self.subTest(why=why):
                self.assertIsNone(vtk_surface._fixed_fields(memoryview(text.encode()), 1, 3))


class RejectTest(unittest.TestCase):
    def reason(self, text):
        with self.assertRaises(SurfaceError) as caught:
            parse_surface(text if isinstance(text, bytes) else text.encode())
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
            ("003 00\xb2 001", "DIMENSIONS field '00\\xb2' is not a count"),  # not a digit
            ("\xd9\xa3 002 001", "DIMENSIONS field '\\xd9\\xa3' is not a count"),
        ]
        for dims, want in cases:
            with self.subTest(dims=dims):
                self.assertIn(want, self.reason(surface_text(3, 2, nodes, dims=dims)
                                                .encode("latin-1")))

    def test_not_a_surface(self):
        cases = [
            (SMALL.replace("STRUCTURED_GRID", "POLYDATA"), "line 4 is 'DATASET POLYDATA'"),
            (SMALL.replace("1.225000E+01", "1.22500OE+01", 1), "'1.22500OE+01' is not a number"),
            # in surfgen's columns, but a decimal comma: not the number 12.25
            (SMALL.replace("1.225000E+01", "1,225000E+01", 1), "'1,225000E+01' is not a number"),
            # a byte no printable ASCII holds is named as \xNN, DEL too
            (SMALL.replace("1.225000E+01", "1.22500\x7fE+01", 1),
             "'1.22500\\x7fE+01' is not a number"),
            (SMALL.replace("1.225000E+01", "1.22500\x1bE+01", 1),
             "'1.22500\\x1bE+01' is not a number"),
            # the lists in surfgen's layout, then a byte more: not the end of a surface
            (SMALL + "x", "the scalar list Z: 'x' after its 6 numbers is not a number"),
            (SMALL + "\x7f", "the scalar list Z: '\\x7f' after its 6 numbers is not a number"),
            (SMALL + "\n5", "the scalar list Z holds 7 numbers, 6 expected"),
            (SMALL.replace("POINT_DATA 000006", "POINT_DATA 000005"), "POINT_DATA 5"),
            (SMALL.replace("SCALARS Z", "SCALARS H"), "no 'SCALARS Z FLOAT 1'"),
        ]
        nodes = grid_nodes(XS, YS, lambda i, j: HEIGHTS[i, j])
        for k, v in ((0, "NaN"), (7, "Infinity"), (14, "-inf"), (17, "1.000000E+39")):
            bad = [list(node) for node in nodes]
            bad[k // 3][k % 3] = v
            node, name = f"({k // 3 % 3 + 1}, {k // 3 // 3 + 1})", "XYZ"[k % 3]
            cases.append((surface_text(3, 2, bad),
                          f"the point list: {name} of node {node} is not finite"))
        heights = SMALL.split("LOOKUP_TABLE default\n")
        for v in ("NaN", "-Infinity", "3.5E+38", "1e39"):
            cases.append((heights[0] + "LOOKUP_TABLE default\n"
                          + heights[1].replace(f"{30.5:20.6E}", f"{v:>20}"),
                          "the scalar list Z: Z of node (3, 1) is not finite"))
        for text, want in cases:
            with self.subTest(want=want):
                self.assertIn(want, self.reason(text))


if __name__ == "__main__":
    unittest.main()
