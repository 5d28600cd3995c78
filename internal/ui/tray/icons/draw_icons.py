#!/usr/bin/env python3
"""Draws the tray icon (a shield with a check mark) as PNG files of 16 to 256 pixels.

Run from this folder to redraw brennix-<size>.png; the build embeds those files.
"""
import struct
import zlib

SIZES = (16, 24, 32, 48, 64, 128, 256)
SAMPLES = 4  # per axis, for smooth edges


def inside_shield(x, y):
    # Unit square, y down: a flat top with rounded corners, straight sides to 55 %, then two
    # curves meeting in a point at the bottom.
    if y < 0.08 or y > 0.94:
        return False
    r = 0.12
    left, right, top = 0.12, 0.88, 0.08
    if y < top + r:
        cx = left + r if x < left + r else (right - r if x > right - r else x)
        if (x - cx) ** 2 + (y - (top + r)) ** 2 > r * r and (x < left + r or x > right - r):
            return False
    if y <= 0.55:
        return left <= x <= right
    t = (y - 0.55) / (0.94 - 0.55)
    half = (right - left) / 2 * (1 - t ** 1.6)
    return abs(x - 0.5) <= half


def on_check(x, y, width):
    # Two strokes: (0.30,0.50)-(0.45,0.66) and (0.45,0.66)-(0.72,0.36).
    def dist(ax, ay, bx, by):
        dx, dy = bx - ax, by - ay
        t = max(0.0, min(1.0, ((x - ax) * dx + (y - ay) * dy) / (dx * dx + dy * dy)))
        px, py = ax + t * dx, ay + t * dy
        return ((x - px) ** 2 + (y - py) ** 2) ** 0.5
    return min(dist(0.30, 0.50, 0.45, 0.66), dist(0.45, 0.66, 0.72, 0.36)) <= width / 2


def pixel(size, px, py):
    shield = check = 0
    stroke = max(0.09, 2.2 / size)
    for sy in range(SAMPLES):
        for sx in range(SAMPLES):
            x = (px + (sx + 0.5) / SAMPLES) / size
            y = (py + (sy + 0.5) / SAMPLES) / size
            if inside_shield(x, y):
                shield += 1
                if on_check(x, y, stroke):
                    check += 1
    n = SAMPLES * SAMPLES
    if shield == 0:
        return (0, 0, 0, 0)
    # Blue shading from top to bottom, white check.
    t = py / size
    blue = (int(40 + 20 * t), int(120 - 40 * t), int(220 - 40 * t))
    w = check / shield
    rgb = tuple(int(c * (1 - w) + 255 * w) for c in blue)
    return rgb + (int(255 * shield / n),)


def png(size):
    rows = b""
    for py in range(size):
        rows += b"\x00" + b"".join(bytes(pixel(size, px, py)) for px in range(size))

    def chunk(kind, data):
        body = kind + data
        return struct.pack(">I", len(data)) + body + struct.pack(">I", zlib.crc32(body))

    header = struct.pack(">IIBBBBB", size, size, 8, 6, 0, 0, 0)
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", header) +
            chunk(b"IDAT", zlib.compress(rows, 9)) + chunk(b"IEND", b""))


if __name__ == "__main__":
    for s in SIZES:
        with open(f"brennix-{s}.png", "wb") as f:
            f.write(png(s))
