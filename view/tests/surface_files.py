"""Surface files laid out as surfgen writes them, for the tests."""


def field(v):
    """A number as surfgen writes it; a string (NaN, a bad field) right-aligned as such."""
    return f"{v:>20}" if isinstance(v, str) else f"{v:20.6E}"


def surface_text(ni, nj, nodes, dims=None):
    """The file of `nodes`, a list of (x, y, z) with i fastest; `dims` overrides DIMENSIONS."""
    n = len(nodes)
    lines = ["# vtk DataFile Version 1.0", "OLN teste paraview", "ASCII",
             "DATASET STRUCTURED_GRID", "DIMENSIONS " + (dims or f"{ni:03d} {nj:03d} 001"),
             f"POINTS {n:08d} FLOAT"]
    lines += [" ".join(field(v) for v in node) for node in nodes]
    lines += ["", f"POINT_DATA {n:06d}", "", "SCALARS Z FLOAT 1", "LOOKUP_TABLE default"]
    lines += [field(node[2]) for node in nodes]
    return "\n".join(lines) + "\n"


def grid_nodes(xs, ys, height, x0=0.0, y0=0.0):
    """Nodes of the unturned grid xs by ys (shifted by x0, y0), i fastest."""
    return [(x + x0, y + y0, height(i, j)) for j, y in enumerate(ys) for i, x in enumerate(xs)]
