"""The picture of one surface: a shaded height map in the terrain's coordinates, and the cell
widths and growth ratios of the unturned grid along i and along j."""

import bisect
from dataclasses import dataclass
import math

import numpy as np
from matplotlib.backends.backend_agg import FigureCanvasAgg
from matplotlib.collections import LineCollection
from matplotlib.colors import ListedColormap, Normalize
from matplotlib.figure import Figure
from matplotlib.image import AxesImage
from matplotlib.lines import Line2D
from matplotlib.patches import Patch
from matplotlib.ticker import LogFormatter, MaxNLocator, ScalarFormatter
from matplotlib.transforms import Affine2D
import matplotlib
import matplotlib.cm as cm

MISSING_COLOUR = (1.0, 0.0, 1.0, 1.0)  # magenta: no terrain colour comes near it
# the land half of "terrain": green lowlands to white tops, no sea blue
# What drawing holds at once, for the memory check: per node the double copies of the
# positions and heights, the gradients, the shading and the colours.
BYTES_PER_NODE = 24 * 8


def image_bytes(size):
    """What the map's image of the grid and the canvas hold at once, for a picture of size
    (width, height) pixels: at most two image cells a pixel, in bytes and in matplotlib's copy."""
    cells = min(4096, 2 * max(size))
    return cells * cells * 4 * 2 + size[0] * size[1] * 4 * 4
HEIGHT_CMAP = ListedColormap(matplotlib.colormaps["terrain"](np.linspace(0.25, 1.0, 256)), "land")
# How far relief moves a colour toward white or black, at most: enough to show the ridges, too
# little to make a colour read as another height's.
RELIEF = 0.35


@dataclass
class CaseKeys:
    """What the picture takes from the keyword files; None where a key was not found."""
    rot: float = None
    xcentre: float = None
    ycentre: float = None
    ibcs: int = None
    alfalayer: float = None


def default_every(ni, nj):
    """Every how many grid lines to draw so that about 50 show in all."""
    return max(1, round((ni + nj) / 50))


def _turn(surface, turned):
    """(c, s, x0, y0) with turned = (c x - s y + x0, s x + c y + y0) for the unturned nodes,
    taken from the files themselves so that the picture matches what was written."""
    xn, yn = surface.x.astype(np.float64), surface.y.astype(np.float64)
    xr, yr = turned.x.astype(np.float64), turned.y.astype(np.float64)
    if surface.ni > 1:
        d = xn[0, -1] - xn[0, 0]
        c, s = (xr[0, -1] - xr[0, 0]) / d, (yr[0, -1] - yr[0, 0]) / d
    elif surface.nj > 1:
        d = yn[-1, 0] - yn[0, 0]
        s, c = -(xr[-1, 0] - xr[0, 0]) / d, (yr[-1, 0] - yr[0, 0]) / d
    else:
        c, s = 1.0, 0.0
    norm = math.hypot(c, s) or 1.0
    c, s = c / norm, s / norm
    return c, s, xr[0, 0] - (c * xn[0, 0] - s * yn[0, 0]), yr[0, 0] - (s * xn[0, 0] + c * yn[0, 0])


def layer_edge(surface, keys):
    """The closed outline (xs, ys), in the unturned grid, inside which the fine terrain is
    used unblended: alfalayer in from every outer grid line. None when the case blends
    nothing (ibcs other than 1, alfalayer 0 or unknown) or the layer fills the grid."""
    a = keys.alfalayer
    if keys.ibcs != 1 or a is None or not a > 0:
        return None
    x1, x2 = float(surface.x[0, 0]) + a, float(surface.x[0, -1]) - a
    y1, y2 = float(surface.y[0, 0]) + a, float(surface.y[-1, 0]) - a
    if not (x1 < x2 and y1 < y2):
        return None
    return np.array([x1, x2, x2, x1, x1]), np.array([y1, y1, y2, y2, y1])


def _near_missing(missing):
    """Nodes that are missing or have a missing neighbour (their slope is unknown)."""
    m = np.pad(missing, 1, mode="edge")
    return m[1:-1, 1:-1] | m[:-2, 1:-1] | m[2:, 1:-1] | m[1:-1, :-2] | m[1:-1, 2:]


def _shaded_colours(surface, c, s, norm):
    """RGBA per node: the colour bar's colour of its height, lit from the north-west, magenta
    where missing. Flat ground keeps the bar's colour exactly; a slope turned to the light mixes
    it toward white, one turned away toward black, by at most RELIEF, so that no hue changes and
    a height can still be read off the bar (a coast at 0 m stays the bar's 0 m)."""
    z = surface.z.astype(np.float64)
    missing = surface.missing
    filled = np.where(missing, norm.vmin, z)
    xs, ys = surface.x[0, :].astype(np.float64), surface.y[:, 0].astype(np.float64)
    gy = np.gradient(filled, ys, axis=0) if surface.nj > 1 else np.zeros_like(z)
    gx = np.gradient(filled, xs, axis=1) if surface.ni > 1 else np.zeros_like(z)
    gx, gy = c * gx - s * gy, s * gx + c * gy  # the slope in the terrain's own axes
    slope = np.hypot(gx, gy)
    typical = np.percentile(slope, 90) if slope.size else 0.0
    exaggeration = min(10.0, max(1.0, 0.5 / typical)) if typical > 0 else 1.0
    gx, gy = gx * exaggeration, gy * exaggeration
    # light from azimuth 315 (north-west), 45 degrees up: flat ground gets lz
    lx, ly, lz = -0.5, 0.5, math.sqrt(0.5)
    intensity = (-gx * lx - gy * ly + lz) / np.sqrt(gx * gx + gy * gy + 1.0)
    intensity = np.clip(intensity, 0.0, 1.0)
    # -1 (turned fully away) .. 0 (flat) .. 1 (facing the light)
    relief = np.where(intensity >= lz, (intensity - lz) / (1.0 - lz), (intensity - lz) / lz)
    relief[_near_missing(missing)] = 0.0
    rgba = HEIGHT_CMAP(norm(z))
    rgba[..., :3] = _lit(rgba[..., :3], RELIEF * relief[..., None])
    rgba[missing] = MISSING_COLOUR
    return rgba


def _lit(rgb, k):
    """The colours mixed toward white by k > 0 and toward black by -k for k < 0 (0 leaves them
    as they are). Mixing with white or black keeps each colour's hue; it costs a tenth of
    matplotlib's HSV blend, which on a million nodes was a quarter of a picture's time."""
    dark = rgb * (1.0 + np.minimum(k, 0.0))
    return dark + np.maximum(k, 0.0) * (1.0 - dark)


def _nth(k):
    return f"{k}{'th' if 10 <= k % 100 <= 20 else {1: 'st', 2: 'nd', 3: 'rd'}.get(k % 10, 'th')}"


def _grid_lines(turned, every):
    """Segments of every `every`-th grid line of each direction, the outer ones always."""
    def picks(n):
        k = list(range(0, n, every))
        return k if k[-1] == n - 1 else k + [n - 1]
    x, y = turned.x, turned.y
    inner, outer = [], []
    for i in picks(turned.ni):
        (outer if i in (0, turned.ni - 1) else inner).append(np.column_stack([x[:, i], y[:, i]]))
    for j in picks(turned.nj):
        (outer if j in (0, turned.nj - 1) else inner).append(np.column_stack([x[j, :], y[j, :]]))
    return inner, outer


def _centre_and_arrows(ax, surface, keys, c, s, to_map):
    """The case centre and arrows along +i (labelled with rot) and +j; returns the centre's
    legend handle."""
    xc, yc = (keys.xcentre, keys.ycentre) if keys.xcentre is not None \
        and keys.ycentre is not None else to_map(0.0, 0.0)
    span_i = float(np.ptp(surface.x[0, :]))
    span_j = float(np.ptp(surface.y[:, 0]))
    # each arrow 0.3 of the grid's extent its way, yet visible on a long thin strip
    floor = 0.12 * max(span_i, span_j) or 1.0
    lengths = max(0.3 * span_i, floor), max(0.3 * span_j, floor)
    rot = keys.rot if keys.rot is not None else (math.degrees(math.atan2(c, s)) + 180.0) % 360.0
    arrows = (((c, s), f"+i  (rot = {rot:g}°)", 2.2, lengths[0]), ((-s, c), "+j", 1.2, lengths[1]))
    for (dx, dy), label, lw, length in arrows:
        ax.annotate("", xy=(xc + length * dx, yc + length * dy), xytext=(xc, yc),
                    arrowprops=dict(arrowstyle="-|>", lw=lw, color="k", mutation_scale=16,
                                    shrinkA=0, shrinkB=0))
        ax.annotate(label, xy=(xc + 1.08 * length * dx, yc + 1.08 * length * dy),
                    ha="center", va="center", fontsize="small", fontweight="bold",
                    bbox=dict(boxstyle="round,pad=0.2", fc="w", ec="none", alpha=0.8))
    ax.plot([xc], [yc], marker="o", ms=7, mfc="w", mec="k", mew=1.5, ls="none")
    return Line2D([], [], marker="o", ms=7, mfc="w", mec="k", mew=1.5, ls="none",
                  label=f"centre ({xc:.1f}, {yc:.1f})")


def _nearest(nodes, cells):
    """For each of `cells` equal cells from the first node to the last, the nearest node."""
    centres = nodes[0] + (np.arange(cells) + 0.5) * ((nodes[-1] - nodes[0]) / cells)
    return np.searchsorted((nodes[1:] + nodes[:-1]) / 2.0, centres)


def _node_image(xs, ys, colours, cells):
    """The node colours on a regular raster of the grid's rectangle, `cells` along its longer
    side (in proportion along the other), each raster cell the colour of its nearest node: what
    drawing each node's cell gives, down to cells of half a pixel."""
    span_x, span_y = xs[-1] - xs[0], ys[-1] - ys[0]
    nx = max(2, round(cells * span_x / max(span_x, span_y)))
    ny = max(2, round(cells * span_y / max(span_x, span_y)))
    rgba = (colours * 255.0 + 0.5).astype(np.uint8)
    return rgba[_nearest(ys, ny)][:, _nearest(xs, nx)]


def _map(ax, surface, turned, keys, every, norm, box_px):
    """Draw the map on `ax`, whose box is `box_px` (width, height) pixels; returns the legend's
    handles."""
    c, s, x0, y0 = _turn(surface, turned)
    colours = _shaded_colours(surface, c, s, norm)
    if surface.ni > 1 and surface.nj > 1:
        # the unturned grid's rectangle as an image, turned into place: a million quads took
        # longer to draw than both files to read
        xs, ys = surface.x[0, :].astype(np.float64), surface.y[:, 0].astype(np.float64)
        # two raster cells a pixel of the box, at the scale the turned grid fills it
        per_unit = max(box_px) / (max(float(np.ptp(turned.x)), float(np.ptp(turned.y))) or 1.0)
        cells = min(4096, math.ceil(2.0 * per_unit * max(np.ptp(xs), np.ptp(ys))))
        image = _node_image(xs, ys, colours, cells)
        place = Affine2D(np.array([[c, -s, x0], [s, c, y0], [0.0, 0.0, 1.0]]))
        # added as such: imshow would set the view to the unturned extent
        shown = AxesImage(ax, interpolation="nearest", origin="lower",
                          extent=(xs[0], xs[-1], ys[0], ys[-1]), transform=place + ax.transData)
        shown.set_data(image)
        ax.add_image(shown)
    else:  # one row or one column of nodes: the cells centred on them
        mesh = ax.pcolormesh(turned.x, turned.y, np.zeros_like(turned.z), shading="nearest",
                             antialiased=False, linewidth=0, rasterized=True)
        mesh.set_array(None)
        mesh.set_facecolor(colours.reshape(-1, 4))

    inner, outer = _grid_lines(turned, every)
    ax.add_collection(LineCollection(inner, colors="k", linewidths=0.35, alpha=0.45))
    ax.add_collection(LineCollection(outer, colors="k", linewidths=1.0))
    handles = [Line2D([], [], color="k", lw=0.6,
                      label="grid: every line" if every == 1 else f"grid: every {_nth(every)} line")]

    if surface.missing.any():
        handles.append(Patch(color=MISSING_COLOUR,
                             label=f"missing (-999.0): {int(surface.missing.sum())} nodes"))

    def to_map(x, y):
        return c * x - s * y + x0, s * x + c * y + y0

    layer = layer_edge(surface, keys)
    if layer is not None:
        a = keys.alfalayer
        bx, by = to_map(*layer)
        ax.plot(bx, by, color="w", lw=2.2)
        ax.plot(bx, by, color="k", lw=1.2, ls=(0, (4, 3)))
        handles.append(Line2D([], [], color="k", lw=1.2, ls=(0, (4, 3)),
                              label=f"blending layer, inner edge ({a:g} from the edges)"))

    handles.append(_centre_and_arrows(ax, surface, keys, c, s, to_map))

    ax.set_aspect("equal")
    ax.autoscale_view()
    ax.margins(0.03)
    ax.set_xlabel("X (terrain coordinates)")
    ax.set_ylabel("Y (terrain coordinates)")
    ax.ticklabel_format(useOffset=False, style="plain")
    ax.xaxis.set_major_locator(MaxNLocator(nbins=4))
    return handles


def _outward_ratios(nodes):
    """Each cell's width over its inner neighbour's, inner meaning toward the cell that
    holds the origin; nan for that cell (or the first cell when no cell holds it)."""
    w = np.diff(nodes.astype(np.float64))
    ratio = np.full(w.shape, np.nan)
    centre = np.flatnonzero((nodes[:-1] <= 0) & (nodes[1:] > 0))
    k = centre[0] if centre.size else 0
    with np.errstate(divide="ignore", invalid="ignore"):
        ratio[k + 1:] = w[k + 1:] / w[k:-1]
        ratio[:k] = w[:k] / w[1:k + 1]
    return w, ratio, (k if centre.size else None)


def _cells(ax, nodes, name):
    """Draws the cell widths and growth ratios of `nodes` on `ax`; returns ax."""
    w, ratio, centre = _outward_ratios(nodes)
    index = np.arange(1, w.size + 1)
    zones = []
    if centre is not None:
        for side, r in (("below", ratio[:centre]), ("above", ratio[centre + 1:])):
            r = r[np.isfinite(r)]
            if r.size:
                zones.append(f"{np.median(r):.4g} {side}")
    ax.set_title(f"cells along {name}: {w.size}" + (f"\ngrowth {', '.join(zones)} the centre"
                                                     if zones else ""), fontsize="medium")
    if w.size == 0:
        ax.text(0.5, 0.5, "one node: no cells", transform=ax.transAxes, ha="center")
        return ax
    ax.xaxis.set_major_locator(MaxNLocator(nbins=6, integer=True))
    ax.set_xlim(0.5, w.size + 0.5)
    style = dict(lw=1, ms=4, marker="." if w.size <= 200 else None)
    shown = np.where(w > 0, w, np.nan)
    ax.semilogy(index, shown, color="tab:blue", **style)
    if np.isfinite(shown).any():
        # at least a factor of 1.25 either way, so that rounding noise stays flat
        ax.set_ylim(np.nanmin(shown) / 1.25, np.nanmax(shown) * 1.25)
    ax.set_ylabel("cell width (log)", color="tab:blue")
    ax.yaxis.set_major_formatter(ScalarFormatter())
    ax.yaxis.set_minor_formatter(LogFormatter(labelOnlyBase=False, minor_thresholds=(2, 0.5)))
    ax.set_xlabel(f"cell {name} (from node {name} to node {name}+1)")
    ax.grid(True, which="both", alpha=0.25)
    if centre is not None:
        ax.axvline(centre + 1, color="0.5", lw=0.8, ls=":")
    twin = ax.twinx()
    twin.plot(index, ratio, color="tab:red", **style)
    twin.axhline(1.0, color="tab:red", lw=0.6, alpha=0.4)
    twin.set_ylabel("growth ratio outward", color="tab:red")
    good = ratio[np.isfinite(ratio)]
    if good.size:
        lo, hi = min(1.0, float(good.min())), max(1.0, float(good.max()))
        pad = max(0.1 * (hi - lo), 0.02)
        twin.set_ylim(lo - pad, hi + pad)
    return ax


def title(case, surface):
    """The headline: case name, NI x NJ, height range and missing count."""
    span = surface.height_range()
    heights = f"height {span[0]:.1f} to {span[1]:.1f}" if span else "no heights"
    return (f"{case}: {surface.ni} x {surface.nj} nodes, {heights}, "
            f"{int(surface.missing.sum())} missing")


SPLIT = 0.62  # the map and its colour bar take this share of the width
MIN_PANEL = 1.0  # inches: the least width and height of the map and of each cell-width panel
MIN_PANEL_HEIGHT = 1.3  # inches: the least height of a cell-width panel
MIN_COLUMN = 3.2  # inches: the least width of the column of the cell-width panels


def _layout(w, h):
    """The boxes (left, bottom, width, height) in figure fractions of a w x h inch picture. The
    margins are in inches, so that text (sized in points) keeps its room at any size and dpi."""
    top, bottom = 1 - 0.6 / h, 1.15 / h
    left, bar_w, bar_gap = 1.05 / w, 0.18 / w, 0.15 / w
    right = SPLIT - bar_w - bar_gap - 0.8 / w
    x0, x1 = SPLIT + 0.9 / w, 1 - 0.9 / w
    low, high, gap = 0.6 / h, top - 0.5 / h, 1.0 / h
    ph = (high - low - gap) / 2
    return {"map": (left, bottom, right - left, top - bottom),
            "bar": (right + bar_gap, bottom + 0.1 * (top - bottom), bar_w, 0.8 * (top - bottom)),
            "cells_i": (x0, low + ph + gap, x1 - x0, ph),
            "cells_j": (x0, low, x1 - x0, ph)}


def min_size(dpi):
    """The least (width, height) in pixels at `dpi` that gives the map and each cell-width panel
    MIN_PANEL inches, each panel MIN_PANEL_HEIGHT (its vertical labels' room) and the right
    column MIN_COLUMN (its two-line titles' room), so that text needs little shrinking."""
    def room(w, h):
        boxes = _layout(w, h)
        return (min(boxes["map"][2] * w / MIN_PANEL, boxes["cells_i"][2] * w / MIN_PANEL,
                    (1.0 - SPLIT) * w / MIN_COLUMN),
                min(boxes["map"][3] * h / MIN_PANEL, boxes["cells_i"][3] * h / MIN_PANEL_HEIGHT))
    # the panels' widths grow with the width alone and their heights with the height alone
    pixels = range(1, 100 * dpi)
    width = bisect.bisect_left(pixels, True, key=lambda px: room(px / dpi, 100)[0] >= 1.0)
    height = bisect.bisect_left(pixels, True, key=lambda px: room(100, px / dpi)[1] >= 1.0)
    return pixels[width], pixels[height]


def draw(turned, unturned, keys, case, every, size, dpi):
    """The figure of one case: `size` (width, height) in pixels at `dpi`, at least min_size."""
    w, h = size[0] / dpi, size[1] / dpi
    fig = Figure(figsize=(w, h), dpi=dpi)
    boxes = _layout(w, h)
    ax = fig.add_axes(boxes["map"])
    ax.set_anchor("E")  # an equal-aspect map that cannot fill its box keeps beside the bar
    bar_ax = fig.add_axes(boxes["bar"])

    span = turned.height_range() or (0.0, 0.0)
    lo, hi = span if span[1] > span[0] else (span[0] - 0.5, span[0] + 0.5)
    norm = Normalize(lo, hi)
    box = boxes["map"]
    handles = _map(ax, unturned, turned, keys, every, norm,
                   (box[2] * size[0], box[3] * size[1]))
    legend = fig.legend(handles=handles, loc="lower left", ncol=2, fontsize="small",
                        frameon=False, bbox_to_anchor=(0.1 / w, 0.05 / h))
    if turned.height_range() is None:
        bar_ax.axis("off")  # no node has a height: a scale would mean nothing
    else:
        bar = fig.colorbar(cm.ScalarMappable(norm=norm, cmap=HEIGHT_CMAP), cax=bar_ax)
        bar.set_label("height Z (unit of the terrain files)")

    panels = [_cells(fig.add_axes(boxes["cells_i"]), unturned.x[0, :], "i"),
              _cells(fig.add_axes(boxes["cells_j"]), unturned.y[:, 0], "j")]
    headline = fig.suptitle(title(case, turned), y=1 - 0.15 / h, va="top", fontsize="large",
                            fontweight="bold")
    _fit_texts(fig, headline, legend, bar_ax, panels, boxes, size, dpi)
    return fig


MIN_FONT = 6.0  # points: text is made no smaller to fit its room
HEADLINE_FONT = 9.0  # points: below this the headline shortens the case name instead


def _shrink(text, renderer, room, along=0, least=MIN_FONT):
    """Makes `text` (a Text, or a Legend as a whole) smaller, half a point at a time down to
    `least`, until its extent along x (along=0) or y (1) is at most `room` pixels; True if it
    fits."""
    parts = text.get_texts() if hasattr(text, "get_texts") else [text]
    while True:
        box = text.get_window_extent(renderer)
        if (box.width, box.height)[along] <= room:
            return True
        size = parts[0].get_fontsize() - 0.5
        if size < least:
            return False
        for part in parts:
            part.set_fontsize(size)


def _fit_texts(fig, headline, legend, bar_ax, panels, boxes, size, dpi):
    """Text is sized in points and the rooms in inches, so that at the least size a long case
    name, a wide number or a two-line title could still run past its room: each such text is
    made smaller until it fits, and a headline that does not fit even then loses the middle of
    the case name."""
    renderer = FigureCanvasAgg(fig).get_renderer()
    width, height = size
    pad = 0.1 * dpi  # pixels kept clear at the picture's edges and between columns
    column = (1.0 - SPLIT) * width - pad
    for ax, box in zip(panels, (boxes["cells_i"], boxes["cells_j"])):
        _shrink(ax.title, renderer, column)
        _shrink(ax.xaxis.label, renderer, column)
        for axes in ax.get_shared_x_axes().get_siblings(ax):  # the panel and its twin
            _shrink(axes.yaxis.label, renderer, box[3] * height, along=1)
    _shrink(bar_ax.yaxis.label, renderer, boxes["map"][3] * height, along=1)
    _shrink(legend, renderer, SPLIT * width - 2 * pad)
    text = headline.get_text()
    case, rest = text.split(": ", 1) if ": " in text else ("", text)
    keep = len(case)
    while not _shrink(headline, renderer, width - 2 * pad, least=HEADLINE_FONT) and keep > 2:
        keep -= 1
        headline.set_text(f"{case[:(keep + 1) // 2]}…{case[len(case) - keep // 2:]}: {rest}")
