#!/usr/bin/python3
# SPDX-License-Identifier: Apache-2.0
"""Reads the pages of a PWG raster ("RaS2") or Apple raster ("UNIRAST")
file, 8-bit gray or 24-bit RGB, and prints one line per page:

    page N WIDTHxHEIGHT DPI COLORS ink=FRACTION

where FRACTION is the share of pixels darker than 250 in every channel.
With --png PREFIX, page N is also written to PREFIX-N.png (Pillow).
A file that is neither, or is cut short, ends with status 1 and a line on
standard error."""
import struct
import sys

from PIL import Image, ImageChops


def unpack_line(data, pos, width, bpp):
    """One compressed line: packets of a control byte and pixels."""
    out = bytearray()
    size = width * bpp
    while len(out) < size:
        if pos >= len(data):
            raise ValueError("the page data ends inside a line")
        control = data[pos]
        pos += 1
        if control == 128:  # the rest of the line is white
            out += b"\xff" * (size - len(out))
        elif control < 128:
            pixel = data[pos:pos + bpp]
            pos += bpp
            out += pixel * (control + 1)
        else:
            count = (257 - control) * bpp
            out += data[pos:pos + count]
            pos += count
    if len(out) != size:
        raise ValueError("a line is longer than the page")
    return bytes(out), pos


def read_pages(data):
    """Yields (width, height, dpi, bpp, rows) for each page."""
    if data[:4] == b"RaS2":
        pos = 4
        while pos < len(data):
            header = data[pos:pos + 1796]
            if len(header) < 1796:
                raise ValueError("a page header is cut short")
            dpi = struct.unpack(">I", header[276:280])[0]
            width, height = struct.unpack(">II", header[372:380])
            bits = struct.unpack(">I", header[388:392])[0]
            pos += 1796
            bpp = bits // 8
            rows, pos = read_rows(data, pos, width, height, bpp)
            yield width, height, dpi, bpp, rows
    elif data[:8] == b"UNIRAST\0":
        pos = 12
        while pos < len(data):
            header = data[pos:pos + 32]
            if len(header) < 32:
                raise ValueError("a page header is cut short")
            bits = header[0]
            width, height, dpi = struct.unpack(">III", header[12:24])
            pos += 32
            bpp = bits // 8
            rows, pos = read_rows(data, pos, width, height, bpp)
            yield width, height, dpi, bpp, rows
    else:
        raise ValueError("neither PWG raster nor Apple raster")


def read_rows(data, pos, width, height, bpp):
    if bpp not in (1, 3) or width <= 0 or height <= 0 or width * height > 400_000_000:
        raise ValueError(f"a page of {width}x{height} at {bpp * 8} bits is not one this reader takes")
    rows = []
    while len(rows) < height:
        if pos >= len(data):
            raise ValueError(f"the page ends after {len(rows)} of its {height} rows")
        repeat = data[pos] + 1
        line, pos = unpack_line(data, pos + 1, width, bpp)
        rows.extend([line] * min(repeat, height - len(rows)))
    return rows, pos


def pages(path):
    """Yields (width, height, dpi, PIL image) for each page of the file at path."""
    with open(path, "rb") as f:
        data = f.read()
    for width, height, dpi, bpp, rows in read_pages(data):
        yield width, height, dpi, Image.frombytes("L" if bpp == 1 else "RGB", (width, height), b"".join(rows))


def main():
    args = sys.argv[1:]
    png = None
    if len(args) == 3 and args[1] == "--png":
        png = args[2]
        args = args[:1]
    if len(args) != 1:
        print("usage: raster_pages.py FILE [--png PREFIX]", file=sys.stderr)
        return 2
    try:
        for number, (width, height, dpi, image) in enumerate(pages(args[0]), 1):
            bpp = 1 if image.mode == "L" else 3
            # A pixel has ink when every channel is below 250: its lightest channel is.
            lightest = image if bpp == 1 else ImageChops.lighter(ImageChops.lighter(*image.split()[:2]), image.split()[2])
            dark = sum(lightest.histogram()[:250])
            print(f"page {number} {width}x{height} {dpi} {'gray' if bpp == 1 else 'rgb'} ink={dark / (width * height):.4f}")
            if png:
                image.save(f"{png}-{number}.png")
    except ValueError as error:
        print(f"raster_pages.py: {args[0]}: {error}", file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
