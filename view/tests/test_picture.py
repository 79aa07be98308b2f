"""What the picture derives from the surfaces: the turn, the growth ratios, the line step."""

import io
import os
import sys
import unittest

from matplotlib.backends.backend_agg import FigureCanvasAgg
from matplotlib.colors import Normalize, rgb_to_hsv
import numpy as np

sys.path.insert(0, os.path.join(os.path.dirname(__file__), os.pardir))
from surfgen_view import cli, picture  # noqa: E402
from surfgen_view.vtk_surface import Surface, read_surface  # noqa: E402

ROOT = os.path.join(os.path.dirname(__file__), os.pardir, os.pardir)
EXPECTED = os.path.join(ROOT, "examples", "valley", "expected")
WITH_MISSING = os.path.join(ROOT, "tests", "golden", "fine_only_nodes_outside_ibcs0")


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


def drawn_texts(fig):
    """Every text the figure draws: headline, legend, titles, labels, tick labels, annotations."""
    texts = [fig._suptitle, *[t for legend in fig.legends for t in legend.get_texts()]]
    for ax in fig.axes:
        texts += [ax.title, *ax.texts]
        for axis in (ax.xaxis, ax.yaxis):
            if axis.get_visible():
                texts += [axis.label, axis.offsetText]
                for tick in axis._update_ticks():  # the ticks drawn
                    texts += [tick.label1, tick.label2]
    return [t for t in texts if t is not None and t.get_visible() and t.get_text().strip()]


def text_faults(fig):
    """Texts that run past the picture's edges, and pairs that overlap."""
    FigureCanvasAgg(fig).draw()
    renderer = fig.canvas.get_renderer()
    boxes = [(t.get_text(), t.get_window_extent(renderer)) for t in drawn_texts(fig)]
    faults = [("clipped", text) for text, b in boxes
              if b.x0 < 0 or b.y0 < 0 or b.x1 > fig.bbox.width or b.y1 > fig.bbox.height]
    for k, (text, box) in enumerate(boxes):
        faults += [("overlap", text, other) for other, b in boxes[k + 1:] if box.overlaps(b)]
    return faults


class LayoutTest(unittest.TestCase):
    def test_no_text_clipped_or_overlapping_at_the_least_size(self):
        cases = [  # (case folder, name in the headline)
            (os.path.join(EXPECTED, os.pardir), "valley"),
            (WITH_MISSING, "fine_only_nodes_outside_ibcs0"),
            (os.path.join(EXPECTED, os.pardir), "a_case_name_far_too_long_for_any_headline_" * 3),
        ]
        for folder, name in cases:
            turned = read_surface(os.path.join(folder, "expected", "rough_rot.vtk"))
            unturned = read_surface(os.path.join(folder, "expected", "rough_nrot.vtk"))
            keys = cli._case_keys(folder, io.StringIO())
            for dpi in (50, 100, 200):
                for size in (picture.min_size(dpi), (1600 * dpi // 100, 1000 * dpi // 100)):
                    with self.subTest(case=name[:20], dpi=dpi, size=size):
                        fig = picture.draw(turned, unturned, keys, name,
                                           picture.default_every(turned.ni, turned.nj), size, dpi)
                        self.assertEqual(text_faults(fig), [])
                        self.assertIn(" x ", fig._suptitle.get_text())  # numbers kept

    def test_least_size_in_proportion_to_the_dpi(self):
        self.assertEqual(picture.min_size(100), (843, 530))
        self.assertEqual(picture.min_size(200), (1685, 1060))


class EveryTest(unittest.TestCase):
    def test_about_fifty_lines(self):
        for ni, nj, every in ((40, 32, 1), (12, 10, 1), (100, 80, 4), (999, 999, 40)):
            with self.subTest(ni=ni, nj=nj):
                self.assertEqual(picture.default_every(ni, nj), every)


if __name__ == "__main__":
    unittest.main()


class ShadingTest(unittest.TestCase):
    """Relief may lighten or darken a node's colour, never move it off the colour bar: flat
    ground is the bar's colour of its height, and no node takes another hue."""

    def coast(self, rot_c=1.0, rot_s=0.0):
        # sea at 0 m, a steep shore, a sloping plateau, a ridge turned away from the light
        xs = np.arange(0.0, 400.0, 10.0)
        ys = np.arange(0.0, 300.0, 10.0)
        x, y = np.meshgrid(xs, ys)
        z = np.where(x < 150, 0.0, np.minimum((x - 150) * 8.0, 400.0 + 0.3 * (x - 200)))
        z = z + np.where(y > 200, (y - 200) * 3.0, 0.0) * (x >= 150)
        return Surface(len(xs), len(ys), x.astype(np.float32), y.astype(np.float32),
                               z.astype(np.float32)), x, z

    def test_flat_ground_keeps_the_bar_colour_and_no_hue_changes(self):
        surface, x, z = self.coast()
        norm = Normalize(float(z.min()), float(z.max()))
        for c, s in ((1.0, 0.0), (0.5, np.sqrt(0.75))):
            with self.subTest(turn=(c, s)):
                got = picture._shaded_colours(surface, c, s, norm)[..., :3]
                bar = picture.HEIGHT_CMAP(norm(z))[..., :3]
                sea = x < 140  # flat, and its neighbours flat too
                np.testing.assert_array_equal(got[sea], bar[sea])
                hg, hb = rgb_to_hsv(got), rgb_to_hsv(bar)
                coloured = hb[..., 1] > 0.05  # the white tops have no hue to keep
                np.testing.assert_allclose(hg[..., 0][coloured], hb[..., 0][coloured], atol=1e-6)
                # relief shows, but no node goes black or white
                self.assertGreater(np.abs(got - bar).max(), 0.1)
                self.assertTrue(np.all(hg[..., 2] >= (1 - picture.RELIEF) * hb[..., 2] - 1e-9))
