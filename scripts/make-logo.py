#!/usr/bin/env python3
"""Draws the console's logo: a 400x400 palette PNG (colour type 3, bit depth 8).

The mark is a "V" of two arms in two colours, set on a dark rounded square, with a small dot
above the point. Edges are smoothed by counting 4x4 samples per pixel and picking the nearest
entry of a fixed palette that holds every colour, every transparency step of the square's edge
and three blend steps between each pair of neighbouring colours.

Standard library only (zlib and struct), and nothing depends on time, locale or dictionary
order, so each run writes the same bytes. The build does not run this script: its output is
committed as console/assets/admin/i.png. Run it again after changing the design:

    python3 scripts/make-logo.py [output.png]
"""

import os
import struct
import sys
import zlib

SIZE = 400
SAMPLES = 4  # per axis, so 16 samples per pixel

# The regions a sample can fall in, in drawing order (a later one covers an earlier one).
OUTSIDE, SQUARE, LEFT_ARM, RIGHT_ARM, DOT = range(5)

COLOURS = {
    SQUARE: (0x1D, 0x27, 0x3F),  # deep ink blue
    LEFT_ARM: (0xF2, 0xA5, 0x41),  # amber
    RIGHT_ARM: (0x3C, 0xC4, 0xB0),  # sea green
    DOT: (0xF4, 0xF1, 0xEA),  # warm white
}

# Pairs of regions that meet along an edge; their blends get palette entries.
EDGES = [(SQUARE, LEFT_ARM), (SQUARE, RIGHT_ARM), (LEFT_ARM, RIGHT_ARM), (SQUARE, DOT)]
BLEND_STEPS = (0.25, 0.5, 0.75)

CORNER_RADIUS = 92.0

# The arms: two bands of equal width whose outer edges meet at the bottom point, so the "V"
# ends sharp; where the bands cross near the point the right arm lies on top. The dot sits in
# the notch above the arms.
TOP_Y, POINT = 128.0, (200.0, 318.0)
LEFT_TOP_X, RIGHT_TOP_X = 88.0, 312.0
ARM_WIDTH = 78.0  # measured along a row
DOT_CENTRE, DOT_RADIUS = (200.0, 98.0), 26.0


def in_rounded_square(x, y):
    r = CORNER_RADIUS
    cx = min(max(x, r), SIZE - r)
    cy = min(max(y, r), SIZE - r)
    return (x - cx) ** 2 + (y - cy) ** 2 <= r * r


def outer_edge_x(top_x, y):
    """Where the outer edge of the arm that starts at `top_x` crosses row y."""
    return top_x + (POINT[0] - top_x) * (y - TOP_Y) / (POINT[1] - TOP_Y)


def in_left_arm(x, y):
    left = outer_edge_x(LEFT_TOP_X, y)
    right_limit = min(left + ARM_WIDTH, outer_edge_x(RIGHT_TOP_X, y))
    return TOP_Y <= y <= POINT[1] and left <= x <= right_limit


def in_right_arm(x, y):
    right = outer_edge_x(RIGHT_TOP_X, y)
    left_limit = max(right - ARM_WIDTH, outer_edge_x(LEFT_TOP_X, y))
    return TOP_Y <= y <= POINT[1] and left_limit <= x <= right


def region(x, y):
    if not in_rounded_square(x, y):
        return OUTSIDE
    if (x - DOT_CENTRE[0]) ** 2 + (y - DOT_CENTRE[1]) ** 2 <= DOT_RADIUS**2:
        return DOT
    if in_right_arm(x, y):
        return RIGHT_ARM
    if in_left_arm(x, y):
        return LEFT_ARM
    return SQUARE


def build_palette():
    """Returns (entries, lookup): entries are (r, g, b, a); lookup maps a key to an index.
    Keys: ("pure", region), ("fade", step) for the square's edge against transparency, and
    ("blend", a, b, step) for `step` of region b over region a."""
    entries, lookup = [], {}

    def add(key, rgba):
        lookup[key] = len(entries)
        entries.append(rgba)

    # Entries with transparency come first so that the tRNS chunk stays short.
    add(("pure", OUTSIDE), (0, 0, 0, 0))
    for step in BLEND_STEPS:
        add(("fade", step), COLOURS[SQUARE] + (round(255 * step),))
    for reg in (SQUARE, LEFT_ARM, RIGHT_ARM, DOT):
        add(("pure", reg), COLOURS[reg] + (255,))
    for a, b in EDGES:
        for step in BLEND_STEPS:
            mixed = tuple(round(ca + (cb - ca) * step) for ca, cb in zip(COLOURS[a], COLOURS[b]))
            add(("blend", a, b, step), mixed + (255,))
    return entries, lookup


def nearest_step(fraction):
    """The blend step nearest to `fraction`, or 0 / 1 for a pure colour."""
    return min((0.0,) + BLEND_STEPS + (1.0,), key=lambda s: (abs(s - fraction), s))


def pixel_index(counts, lookup):
    total = SAMPLES * SAMPLES
    # The two regions with most samples; ties go to the later-drawn region.
    ranked = sorted(range(len(counts)), key=lambda r: (-counts[r], -r))
    major, minor = ranked[0], ranked[1]
    if counts[minor] == 0:
        return lookup[("pure", major)]
    if OUTSIDE in (major, minor):
        inside = total - counts[OUTSIDE]
        step = nearest_step(inside / total)
        if step == 0.0:
            return lookup[("pure", OUTSIDE)]
        if step == 1.0:
            return lookup[("pure", SQUARE)]
        return lookup[("fade", step)]
    a, b = sorted((major, minor))
    if (a, b) not in EDGES:
        return lookup[("pure", major)]
    step = nearest_step(counts[b] / (counts[a] + counts[b]))
    if step == 0.0:
        return lookup[("pure", a)]
    if step == 1.0:
        return lookup[("pure", b)]
    return lookup[("blend", a, b, step)]


def render(lookup):
    rows = []
    offsets = [(i + 0.5) / SAMPLES for i in range(SAMPLES)]
    for py in range(SIZE):
        row = bytearray()
        for px in range(SIZE):
            counts = [0] * 5
            for oy in offsets:
                for ox in offsets:
                    counts[region(px + ox, py + oy)] += 1
            row.append(pixel_index(counts, lookup))
        rows.append(bytes(row))
    return rows


def chunk(kind, data):
    body = kind + data
    return struct.pack(">I", len(data)) + body + struct.pack(">I", zlib.crc32(body) & 0xFFFFFFFF)


def encode_png(rows, palette):
    header = struct.pack(">IIBBBBB", SIZE, SIZE, 8, 3, 0, 0, 0)
    plte = b"".join(bytes(rgba[:3]) for rgba in palette)
    alphas = [rgba[3] for rgba in palette]
    last_transparent = max(i for i, a in enumerate(alphas) if a < 255)
    trns = bytes(alphas[: last_transparent + 1])
    # Filter type 0 on every row: palette indices gain nothing from prediction.
    raw = b"".join(b"\x00" + row for row in rows)
    return (
        b"\x89PNG\r\n\x1a\n"
        + chunk(b"IHDR", header)
        + chunk(b"PLTE", plte)
        + chunk(b"tRNS", trns)
        + chunk(b"IDAT", zlib.compress(raw, 9))
        + chunk(b"IEND", b"")
    )


def main():
    here = os.path.dirname(os.path.abspath(__file__))
    default = os.path.join(here, "..", "console", "assets", "admin", "i.png")
    output = sys.argv[1] if len(sys.argv) > 1 else default
    palette, lookup = build_palette()
    png = encode_png(render(lookup), palette)
    with open(output, "wb") as f:
        f.write(png)


if __name__ == "__main__":
    main()
