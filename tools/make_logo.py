#!/usr/bin/env python3
"""Draws the Velmora product mark and writes the logo and the Windows icon group.

    tools/make_logo.py [ASSETS_DIR]     (default: the repository's assets/ folder)

Writes:
  logo.png      420 x 420 RGBA, the mark on a fully transparent background (embedded as LOGO_PNG)
  velmora.ico   icon group: 256 (PNG-compressed), 128, 64, 48, 32, 16 (32 bits per pixel)

Only the Python standard library is used, so the pictures can be made again anywhere. The output
is deterministic: the same script always writes the same bytes.
"""

import math
import os
import struct
import sys
import zlib

SAMPLES = 4  # supersampling per axis for anti-aliased edges

# The mark, in a unit square (0..1 on both axes, y pointing down): a disc with a vertical blue
# gradient and a white "V" chevron of two thick strokes, with a small white notch dot above it.
DISC_CENTRE = (0.5, 0.5)
DISC_RADIUS = 0.46
RING_WIDTH = 0.035
TOP_COLOUR = (38, 190, 255)
BOTTOM_COLOUR = (0, 96, 196)
RING_COLOUR = (0, 64, 140)
WHITE = (255, 255, 255)
V_LEFT = ((0.27, 0.30), (0.5, 0.74))
V_RIGHT = ((0.73, 0.30), (0.5, 0.74))
V_HALF_WIDTH = 0.065
DOT = ((0.5, 0.27), 0.055)


def _segment_distance(px, py, a, b):
    ax, ay = a
    bx, by = b
    dx, dy = bx - ax, by - ay
    t = ((px - ax) * dx + (py - ay) * dy) / (dx * dx + dy * dy)
    t = max(0.0, min(1.0, t))
    cx, cy = ax + t * dx, ay + t * dy
    return math.hypot(px - cx, py - cy)


def _sample(x, y):
    """Colour (r, g, b) of the mark at unit-square point (x, y), or None outside it."""
    r = math.hypot(x - DISC_CENTRE[0], y - DISC_CENTRE[1])
    if r > DISC_RADIUS:
        return None
    if r > DISC_RADIUS - RING_WIDTH:
        return RING_COLOUR
    if (_segment_distance(x, y, *V_LEFT) <= V_HALF_WIDTH
            or _segment_distance(x, y, *V_RIGHT) <= V_HALF_WIDTH
            or math.hypot(x - DOT[0][0], y - DOT[0][1]) <= DOT[1]):
        return WHITE
    t = (y - (DISC_CENTRE[1] - DISC_RADIUS)) / (2 * DISC_RADIUS)
    return tuple(round(a + (b - a) * t) for a, b in zip(TOP_COLOUR, BOTTOM_COLOUR))


def render(size):
    """Returns straight-alpha RGBA rows (bytes) of the mark at size x size pixels."""
    rows = []
    n = SAMPLES * SAMPLES
    for py in range(size):
        row = bytearray()
        for px in range(size):
            acc = [0, 0, 0]
            hits = 0
            for sy in range(SAMPLES):
                for sx in range(SAMPLES):
                    c = _sample((px + (sx + 0.5) / SAMPLES) / size, (py + (sy + 0.5) / SAMPLES) / size)
                    if c is not None:
                        hits += 1
                        acc[0] += c[0]
                        acc[1] += c[1]
                        acc[2] += c[2]
            if hits == 0:
                row += b"\0\0\0\0"
            else:
                row += bytes([round(acc[0] / hits), round(acc[1] / hits), round(acc[2] / hits),
                              round(255 * hits / n)])
        rows.append(bytes(row))
    return rows


def _chunk(kind, data):
    body = kind + data
    return struct.pack(">I", len(data)) + body + struct.pack(">I", zlib.crc32(body) & 0xFFFFFFFF)


def png(rows, size, ancillary=True):
    raw = b"".join(b"\0" + row for row in rows)  # filter type 0 (none) on every row
    out = b"\x89PNG\r\n\x1a\n"
    out += _chunk(b"IHDR", struct.pack(">IIBBBBB", size, size, 8, 6, 0, 0, 0))
    if ancillary:
        out += _chunk(b"sRGB", b"\0")
        out += _chunk(b"gAMA", struct.pack(">I", 45455))
        out += _chunk(b"pHYs", struct.pack(">IIB", 3779, 3779, 1))
        out += _chunk(b"tEXt", b"Software\0velmora tools/make_logo.py")
    out += _chunk(b"IDAT", zlib.compress(raw, 9))
    out += _chunk(b"IEND", b"")
    return out


def bmp_icon_image(rows, size):
    """A 32-bit icon image: BITMAPINFOHEADER, BGRA rows bottom-up, then the 1-bit AND mask."""
    header = struct.pack("<IiiHHIIiiII", 40, size, size * 2, 1, 32, 0, 0, 0, 0, 0, 0)
    pixels = bytearray()
    for row in reversed(rows):
        for i in range(0, len(row), 4):
            r, g, b, a = row[i:i + 4]
            pixels += bytes([b, g, r, a])
    mask_stride = ((size + 31) // 32) * 4
    mask = bytearray()
    for row in reversed(rows):
        line = bytearray(mask_stride)
        for x in range(size):
            if row[4 * x + 3] == 0:
                line[x // 8] |= 0x80 >> (x % 8)
        mask += line
    return header + bytes(pixels) + bytes(mask)


def ico(images):
    """images: list of (size, data) with size 256 meaning "0" in the directory."""
    out = struct.pack("<HHH", 0, 1, len(images))
    offset = 6 + 16 * len(images)
    body = b""
    for size, data in images:
        dim = 0 if size >= 256 else size
        out += struct.pack("<BBBBHHII", dim, dim, 0, 0, 1, 32, len(data), offset + len(body))
        body += data
    return out + body


def main():
    here = os.path.dirname(os.path.abspath(__file__))
    assets = sys.argv[1] if len(sys.argv) > 1 else os.path.join(here, "..", "assets")
    os.makedirs(assets, exist_ok=True)

    with open(os.path.join(assets, "logo.png"), "wb") as f:
        f.write(png(render(420), 420))

    images = [(256, png(render(256), 256, ancillary=False))]
    for size in (128, 64, 48, 32, 16):
        images.append((size, bmp_icon_image(render(size), size)))
    with open(os.path.join(assets, "velmora.ico"), "wb") as f:
        f.write(ico(images))


if __name__ == "__main__":
    main()
