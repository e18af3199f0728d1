#!/usr/bin/python3
"""Draws Corvale's brand mark: a 256 x 256 RGBA PNG, used for the tray icon and the front end.

A rounded tile in a teal-to-indigo gradient carrying an open ring and a short speech waveform.
Run it again only to change the mark: resources/corvale-mark.png is committed and embedded.

    /usr/bin/python3 scripts/draw_brand_mark.py resources/corvale-mark.png
"""
import math
import struct
import sys
import zlib

SIZE = 256
SS = 4  # samples per pixel along each axis

TOP = (20, 184, 166)      # teal
BOTTOM = (67, 56, 202)    # indigo
WHITE = (255, 255, 255)


def inside_tile(x, y):
    r, lo, hi = 56.0, 8.0, 248.0
    cx = min(max(x, lo + r), hi - r)
    cy = min(max(y, lo + r), hi - r)
    return (x - cx) ** 2 + (y - cy) ** 2 <= r * r


def on_ring(x, y):
    dx, dy = x - 128.0, y - 128.0
    d = math.hypot(dx, dy)
    if not 78.0 <= d <= 98.0:
        return False
    # Open on the right, like a C.
    angle = math.degrees(math.atan2(dy, dx)) % 360.0
    return not (angle < 38.0 or angle > 322.0)


BARS = [(-30, 22), (-15, 40), (0, 56), (15, 34), (30, 18)]  # (x offset, half height)


def on_wave(x, y):
    for off, half in BARS:
        cx = 128.0 + off
        top, bottom = 128.0 - half, 128.0 + half
        w = 4.5
        py = min(max(y, top), bottom)
        if (x - cx) ** 2 + (y - py) ** 2 <= w * w:
            return True
    return False


def pixel(px, py):
    acc = [0.0, 0.0, 0.0, 0.0]
    n = SS * SS
    for sy in range(SS):
        for sx in range(SS):
            x = px + (sx + 0.5) / SS
            y = py + (sy + 0.5) / SS
            if not inside_tile(x, y):
                continue
            if on_ring(x, y) or on_wave(x, y):
                c = WHITE
            else:
                t = (x + y) / (2.0 * SIZE)
                c = tuple(TOP[i] + (BOTTOM[i] - TOP[i]) * t for i in range(3))
            for i in range(3):
                acc[i] += c[i]
            acc[3] += 1.0
    if acc[3] == 0:
        return (0, 0, 0, 0)
    return tuple(round(acc[i] / acc[3]) for i in range(3)) + (round(255 * acc[3] / n),)


def chunk(kind, data):
    return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data) & 0xFFFFFFFF)


def main(path):
    rows = bytearray()
    for y in range(SIZE):
        rows.append(0)  # filter: none
        for x in range(SIZE):
            rows.extend(pixel(x, y))
    png = b"\x89PNG\r\n\x1a\n"
    png += chunk(b"IHDR", struct.pack(">IIBBBBB", SIZE, SIZE, 8, 6, 0, 0, 0))
    png += chunk(b"IDAT", zlib.compress(bytes(rows), 9))
    png += chunk(b"IEND", b"")
    with open(path, "wb") as f:
        f.write(png)


if __name__ == "__main__":
    main(sys.argv[1])
