"""The picture of a sector set: one panel per sector case of a folder (rotDDD, rotDDD.D, as
surfgen-case --sectors makes them), each the sector's turned grid on its terrain with the wind
direction and the grid's inflow side marked, on one colour scale and one extent."""

import math
import os
import re

import numpy as np
from matplotlib.backends.backend_agg import FigureCanvasAgg
from matplotlib.collections import LineCollection
from matplotlib.colors import Normalize
from matplotlib.figure import Figure
from matplotlib.image import AxesImage
from matplotlib.transforms import Affine2D
import matplotlib.cm as cm

from . import picture

SECTOR_NAME = re.compile(r"rot(\d{3})(\.\d)?")
INFLOW_COLOUR = "tab:blue"
PANEL = 3.4  # inches: each panel's side, room for its title and a readable map
TITLE_ROOM = 0.55  # inches above each panel for its two-line title
BAR_ROOM = 1.1  # inches on the right for the colour bar and its label
HEAD_ROOM = 0.6  # inches at the top for the headline
MAX_COLUMNS = 6


def sector_folders(folder):
    """The sector cases in `folder`, by direction: (name, path) for each sub-folder named as
    surfgen-case names a sector that holds a tecplot/ folder; empty when there is none."""
    found = []
    try:
        entries = sorted(os.listdir(folder))
    except OSError:
        return []
    for name in entries:
        path = os.path.join(folder, name)
        if SECTOR_NAME.fullmatch(name) and os.path.isdir(os.path.join(path, "tecplot")):
            found.append((name, path))
    return sorted(found, key=lambda f: float(f[0][3:]))


def layout(count):
    """(columns, rows) of `count` panels: about square, at most MAX_COLUMNS across."""
    columns = min(MAX_COLUMNS, max(1, math.ceil(math.sqrt(count))))
    return columns, math.ceil(count / columns)


def picture_size(count, dpi):
    """The picture's (width, height) in pixels at `dpi` that gives each panel PANEL inches."""
    columns, rows = layout(count)
    width = columns * PANEL + BAR_ROOM + 0.4
    height = rows * (PANEL + TITLE_ROOM) + HEAD_ROOM + 0.2
    return round(width * dpi), round(height * dpi)


def _compass(deg):
    """The nearest of the 16 compass points of a direction in degrees."""
    points = ("N", "NNE", "NE", "ENE", "E", "ESE", "SE", "SSE",
              "S", "SSW", "SW", "WSW", "W", "WNW", "NW", "NNW")
    return points[round((deg % 360.0) / 22.5) % 16]


def inflow_edge(turned):
    """The grid's side the wind comes in by: the nodes of i = 1 (the i axis comes from rot)."""
    return np.column_stack([turned.x[:, 0], turned.y[:, 0]])


def _panel(ax, name, turned, unturned, rot, norm, extent, box_px):
    """One sector: the shaded map of its surface, its outline, its inflow side and the wind."""
    c, s, x0, y0 = picture._turn(unturned, turned)
    colours = picture._shaded_colours(unturned, c, s, norm)
    if unturned.ni > 1 and unturned.nj > 1:
        xs, ys = unturned.x[0, :].astype(np.float64), unturned.y[:, 0].astype(np.float64)
        span = max(extent[1] - extent[0], extent[3] - extent[2]) or 1.0
        cells = min(2048, math.ceil(2.0 * max(box_px) / span * max(np.ptp(xs), np.ptp(ys))))
        shown = AxesImage(ax, interpolation="nearest", origin="lower",
                          extent=(xs[0], xs[-1], ys[0], ys[-1]),
                          transform=Affine2D(np.array([[c, -s, x0], [s, c, y0], [0, 0, 1.0]]))
                          + ax.transData)
        shown.set_data(picture._node_image(xs, ys, colours, cells))
        ax.add_image(shown)
    every = picture.default_every(turned.ni, turned.nj) * 2
    inner, outer = picture._grid_lines(turned, every)
    ax.add_collection(LineCollection(inner, colors="k", linewidths=0.3, alpha=0.35))
    ax.add_collection(LineCollection(outer, colors="k", linewidths=0.9))
    edge = inflow_edge(turned)
    ax.plot(edge[:, 0], edge[:, 1], color="w", lw=5.0, solid_capstyle="butt")
    ax.plot(edge[:, 0], edge[:, 1], color=INFLOW_COLOUR, lw=3.2, solid_capstyle="butt")
    # the wind: from rot, across the inflow side toward the grid's centre
    xc, yc = float(np.mean(turned.x)), float(np.mean(turned.y))
    reach = 0.5 * max(extent[1] - extent[0], extent[3] - extent[2])
    down = (c, s)  # +i, where the wind goes
    tail = (xc - 0.95 * reach * down[0], yc - 0.95 * reach * down[1])
    head = (xc - 0.35 * reach * down[0], yc - 0.35 * reach * down[1])
    ax.annotate("", xy=head, xytext=tail,
                arrowprops=dict(arrowstyle="-|>", lw=2.4, color=INFLOW_COLOUR,
                                mutation_scale=18, shrinkA=0, shrinkB=0))
    ax.set_xlim(extent[0], extent[1])
    ax.set_ylim(extent[2], extent[3])
    ax.set_aspect("equal")
    ax.set_xticks([])
    ax.set_yticks([])
    ax.set_title(f"{name}: wind from {rot:g}° ({_compass(rot)})\ninflow side in blue",
                 fontsize="medium")


def _extent(surfaces):
    """A square (xmin, xmax, ymin, ymax) around every sector's turned grid, with a margin."""
    xs = [v for t, _ in surfaces for v in (float(t.x.min()), float(t.x.max()))]
    ys = [v for t, _ in surfaces for v in (float(t.y.min()), float(t.y.max()))]
    half = 0.56 * max(max(xs) - min(xs), max(ys) - min(ys)) or 1.0
    xm, ym = 0.5 * (min(xs) + max(xs)), 0.5 * (min(ys) + max(ys))
    return xm - half, xm + half, ym - half, ym + half


def height_range(surfaces):
    """(lowest, highest) height of all sectors, missing nodes left out; None when none has one."""
    spans = [t.height_range() for t, _ in surfaces]
    spans = [s for s in spans if s]
    if not spans:
        return None
    return min(s[0] for s in spans), max(s[1] for s in spans)


def draw(folder_name, sectors, surfaces, rots, dpi, size=None):
    """The figure of the sector set: `sectors` names, `surfaces` (turned, unturned) pairs and
    `rots` their directions, one panel each."""
    count = len(sectors)
    columns, rows = layout(count)
    width_px, height_px = size or picture_size(count, dpi)
    w, h = width_px / dpi, height_px / dpi
    # a quarter pixel more: the canvas truncates inches times dpi, and 8.7 * 100 is 869.99...
    fig = Figure(figsize=((width_px + 0.25) / dpi, (height_px + 0.25) / dpi), dpi=dpi)
    span = height_range(surfaces) or (0.0, 0.0)
    lo, hi = span if span[1] > span[0] else (span[0] - 0.5, span[0] + 0.5)
    norm = Normalize(lo, hi)
    extent = _extent(surfaces)
    cell_w = (w - BAR_ROOM - 0.4) / columns
    cell_h = (h - HEAD_ROOM - 0.2) / rows
    side = max(0.5, min(cell_w - 0.2, cell_h - TITLE_ROOM))
    for k, (name, (turned, unturned), rot) in enumerate(zip(sectors, surfaces, rots)):
        col, row = k % columns, k // columns
        left = 0.2 + col * cell_w + 0.5 * (cell_w - side)
        top = h - HEAD_ROOM - row * cell_h - TITLE_ROOM
        ax = fig.add_axes((left / w, (top - side) / h, side / w, side / h))
        _panel(ax, name, turned, unturned, rot, norm, extent, (side * dpi, side * dpi))
    bar_ax = fig.add_axes(((w - BAR_ROOM + 0.15) / w, 0.25, 0.18 / w, 0.5))
    if height_range(surfaces) is None:
        bar_ax.axis("off")
    else:
        bar = fig.colorbar(cm.ScalarMappable(norm=norm, cmap=picture.HEIGHT_CMAP), cax=bar_ax)
        bar.set_label("height Z (unit of the terrain files)")
    missing = sum(int(t.missing.sum()) for t, _ in surfaces)
    heights = f"height {span[0]:.1f} to {span[1]:.1f}" if height_range(surfaces) else "no heights"
    headline = fig.suptitle(f"{folder_name}: {count} sectors, {heights}, {missing} missing; north up",
                            y=1 - 0.12 / h, va="top", fontsize="large", fontweight="bold")
    renderer = FigureCanvasAgg(fig).get_renderer()
    picture._shrink(headline, renderer, width_px - 0.2 * dpi)
    for ax in fig.axes[:count]:
        picture._shrink(ax.title, renderer, cell_w * dpi - 0.1 * dpi)
    return fig


def summary(output, count, surfaces):
    """The stdout line: the picture written, the sectors, height range, missing nodes."""
    span = height_range(surfaces)
    heights = f"height {span[0]:g} to {span[1]:g}" if span else "no heights"
    missing = sum(int(t.missing.sum()) for t, _ in surfaces)
    return f"wrote {output}: {count} sectors, {heights}, {missing} missing"
