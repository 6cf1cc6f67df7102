# SPDX-License-Identifier: Apache-2.0
"""The pages of a PWG raster file (8-bit sGray or sRGB) as PIL images.

    python3 pwg_pages.py FILE.pwg OUT-PREFIX    writes OUT-PREFIX-1.png, ...
"""
import struct
import sys

from PIL import Image

HEADER = 1796


def pages(path):
    """Yields (header dict, PIL image) for each page of the file."""
    with open(path, "rb") as f:
        data = f.read()
    if data[:4] != b"RaS2":
        raise ValueError(f"{path}: not a PWG raster (sync word {data[:4]!r})")
    at = 4
    while at + HEADER <= len(data):
        h = data[at:at + HEADER]
        at += HEADER
        u = lambda off: struct.unpack(">I", h[off:off + 4])[0]
        header = {"dpi": (u(276), u(280)), "width": u(372), "height": u(376), "bits": u(388),
                  "bytes_per_line": u(392), "color_space": u(400)}
        width, height, bpl = header["width"], header["height"], header["bytes_per_line"]
        if header["bits"] not in (8, 24) or bpl != width * header["bits"] // 8:
            raise ValueError(f"{path}: a page of {header['bits']} bits a pixel is not read here")
        size = header["bits"] // 8
        out = bytearray()
        y = 0
        while y < height:
            repeat = data[at] + 1
            at += 1
            line = bytearray()
            while len(line) < bpl:
                n = data[at]
                at += 1
                if n <= 127:
                    line += data[at:at + size] * (n + 1)
                    at += size
                else:
                    count = (257 - n) * size
                    line += data[at:at + count]
                    at += count
            if len(line) != bpl:
                raise ValueError(f"{path}: line {y} holds {len(line)} bytes, not {bpl}")
            repeat = min(repeat, height - y)
            out += bytes(line) * repeat
            y += repeat
        yield header, Image.frombytes("L" if size == 1 else "RGB", (width, height), bytes(out))


if __name__ == "__main__":
    for number, (_, image) in enumerate(pages(sys.argv[1]), 1):
        image.save(f"{sys.argv[2]}-{number}.png")
