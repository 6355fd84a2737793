#!/usr/bin/env python3
"""Writes holbrix.ico: one 32x32 image with a 256-colour palette.

The picture is a rounded dark square with a white level meter of four bars
(one per channel) on it.
"""
import struct
import sys

SIZE = 32
palette = [(0, 0, 0)] * 256
palette[1] = (0x20, 0x2a, 0x44)   # background
palette[2] = (0xff, 0xff, 0xff)   # bars
palette[3] = (0x3c, 0xc8, 0x78)   # bar tops

def pixel(x, y):
    # y counts from the top; the square has its corners cut.
    corner = min(x, SIZE - 1 - x) + min(y, SIZE - 1 - y)
    if corner < 3:
        return None
    heights = [14, 22, 10, 18]
    for i, h in enumerate(heights):
        left = 5 + i * 6
        if left <= x < left + 4 and SIZE - 5 - h <= y < SIZE - 5:
            return 3 if y < SIZE - 5 - h + 3 else 2
    return 1

xor_rows = []
and_rows = []
for y in reversed(range(SIZE)):  # bottom-up rows
    xor_rows.append(bytes((pixel(x, y) or 0) for x in range(SIZE)))
    bits = 0
    for x in range(SIZE):
        bits = (bits << 1) | (1 if pixel(x, y) is None else 0)
    and_rows.append(struct.pack(">I", bits))

header = struct.pack("<IiiHHIIiiII", 40, SIZE, SIZE * 2, 1, 8, 0,
                     SIZE * SIZE + SIZE * 4, 0, 0, 256, 0)
pal = b"".join(struct.pack("BBBB", b, g, r, 0) for (r, g, b) in palette)
image = header + pal + b"".join(xor_rows) + b"".join(and_rows)
icondir = struct.pack("<HHH", 0, 1, 1)
entry = struct.pack("<BBBBHHII", SIZE, SIZE, 0, 0, 1, 8, len(image), 6 + 16)
with open(sys.argv[1] if len(sys.argv) > 1 else "holbrix.ico", "wb") as f:
    f.write(icondir + entry + image)
