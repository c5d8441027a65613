#!/usr/bin/env python3
"""Draws the app icon and writes icon.ico (16, 32 and 48 pixel 32-bit
images). Run again after changing the drawing; the .ico is committed and the
build takes the 32 x 32 image from it."""

import math
import os
import struct

BACKGROUND = (0x17, 0x17, 0x17)
RIM = (0x4D, 0x4D, 0x4D)
NODE = (0xE9, 0x7C, 0x16)
LINK = (0xB3, 0x5E, 0x0F)
SAMPLES = 8  # per axis, for anti-aliasing


def rounded_square(x, y, inset, radius):
    # Inside test of a square [inset, 1 - inset] with rounded corners.
    lo, hi = inset + radius, 1 - inset - radius
    cx = min(max(x, lo), hi)
    cy = min(max(y, lo), hi)
    return (x - cx) ** 2 + (y - cy) ** 2 <= radius ** 2 and inset <= x <= 1 - inset and inset <= y <= 1 - inset


def segment_distance(px, py, a, b):
    ax, ay = a
    bx, by = b
    dx, dy = bx - ax, by - ay
    t = max(0.0, min(1.0, ((px - ax) * dx + (py - ay) * dy) / (dx * dx + dy * dy)))
    return math.hypot(px - (ax + t * dx), py - (ay + t * dy))


NODES = [(0.5, 0.27), (0.27, 0.7), (0.73, 0.7)]
LINKS = [(0, 1), (1, 2), (2, 0)]


def shade(x, y):
    """The colour and alpha of one sample point in the unit square."""
    if not rounded_square(x, y, 0.03, 0.2):
        return None
    colour = BACKGROUND
    if not rounded_square(x, y, 0.09, 0.15):
        colour = RIM
    for i, j in LINKS:
        if segment_distance(x, y, NODES[i], NODES[j]) <= 0.045:
            colour = LINK
    for nx, ny in NODES:
        if math.hypot(x - nx, y - ny) <= 0.12:
            colour = NODE
    return colour


def render(size):
    """Rows of (r, g, b, a), top row first."""
    rows = []
    for py in range(size):
        row = []
        for px in range(size):
            acc = [0.0, 0.0, 0.0]
            hits = 0
            for sy in range(SAMPLES):
                for sx in range(SAMPLES):
                    c = shade((px + (sx + 0.5) / SAMPLES) / size, (py + (sy + 0.5) / SAMPLES) / size)
                    if c is not None:
                        hits += 1
                        for k in range(3):
                            acc[k] += c[k]
            if hits == 0:
                row.append((0, 0, 0, 0))
            else:
                alpha = round(255 * hits / (SAMPLES * SAMPLES))
                row.append(tuple(round(acc[k] / hits) for k in range(3)) + (alpha,))
        rows.append(row)
    return rows


def bmp_entry(size):
    # A BITMAPINFOHEADER with doubled height (XOR image + AND mask), BGRA
    # rows bottom-up, then a 1-bit AND mask padded to 32-bit rows.
    rows = render(size)
    header = struct.pack("<IiiHHIIiiII", 40, size, size * 2, 1, 32, 0, 0, 0, 0, 0, 0)
    pixels = b"".join(bytes((b, g, r, a)) for row in reversed(rows) for (r, g, b, a) in row)
    mask_row = ((size + 31) // 32) * 4
    mask = bytearray()
    for row in reversed(rows):
        bits = bytearray(mask_row)
        for x, (_, _, _, a) in enumerate(row):
            if a == 0:
                bits[x // 8] |= 0x80 >> (x % 8)
        mask += bits
    return header + pixels + bytes(mask)


def main():
    sizes = [16, 32, 48]
    images = [bmp_entry(s) for s in sizes]
    out = struct.pack("<HHH", 0, 1, len(sizes))
    offset = 6 + 16 * len(sizes)
    for size, data in zip(sizes, images):
        out += struct.pack("<BBBBHHII", size % 256, size % 256, 0, 0, 1, 32, len(data), offset)
        offset += len(data)
    out += b"".join(images)
    path = os.path.join(os.path.dirname(os.path.abspath(__file__)), "icon.ico")
    with open(path, "wb") as f:
        f.write(out)


if __name__ == "__main__":
    main()
