#!/usr/bin/python3
# SPDX-License-Identifier: Apache-2.0
"""Writes a synthetic printed page as a 24-bit bottom-up BMP, for measuring
zel-enhance on large pages without checking such files in.

    /usr/bin/python3 bench/make_page.py page.bmp            600-dpi A2, 9933 x 14043
    /usr/bin/python3 bench/make_page.py page.bmp 4000 3000
    /usr/bin/python3 bench/make_page.py --alpha page.bmp    32-bit B,G,R,A (BITMAPV5HEADER)

The page holds smooth colour gradients, a photograph-like band of noise and
dark strokes like lines of text, so that codecs and the enhancement see
something like print work. It is written a band at a time (numpy).
"""
import struct
import sys

import numpy as np


def main():
    args = sys.argv[1:]
    alpha = "--alpha" in args
    args = [a for a in args if a != "--alpha"]
    path = args[0]
    width = int(args[1]) if len(args) > 1 else 9933
    height = int(args[2]) if len(args) > 2 else 14043
    size_of_pixel = 4 if alpha else 3
    stride = (width * size_of_pixel + 3) // 4 * 4
    header = 124 if alpha else 40
    size = 14 + header + stride * height
    rng = np.random.default_rng(1)
    x = np.arange(width, dtype=np.float32)
    with open(path, "wb") as f:
        f.write(b"BM" + struct.pack("<IHHI", size, 0, 0, 14 + header))
        f.write(struct.pack("<IiiHHIIiiII", header, width, height, 1, 8 * size_of_pixel,
                            3 if alpha else 0, stride * height, 23622, 23622, 0, 0))
        if alpha:
            # B,G,R,A under masks, colour space sRGB, the rest of the V5 header 0.
            f.write(struct.pack("<IIIII", 0x00FF0000, 0x0000FF00, 0x000000FF, 0xFF000000,
                                0x73524742))
            f.write(bytes(124 - 60))
        band = 256
        # Bottom-up: the last picture row first.
        for top in range(height - 1, -1, -band):
            rows = np.arange(top, max(top - band, -1), -1, dtype=np.float32)[:, None]
            r = 128 + 100 * np.sin(x / 700.0 + rows / 900.0)
            g = 128 + 100 * np.cos(x / 1100.0 - rows / 500.0)
            b = 128 + 90 * np.sin((x + rows) / 1500.0)
            noise = rng.normal(0, 6, (rows.shape[0], width)).astype(np.float32)
            text = ((rows.astype(np.int32) // 40) % 3 == 0) & ((x.astype(np.int32) // 9) % 7 < 4)
            text &= (rows.astype(np.int32) % 40 < 24)
            pixels = np.stack([b + noise, g + noise, r + noise], axis=-1)
            pixels[text] = 30
            if alpha:
                # A vignette: opaque in the middle, fading towards the edges.
                edge = np.minimum(np.minimum(x, width - 1 - x)[None, :],
                                  np.minimum(rows, height - 1 - rows))
                a = np.clip(edge / 4.0, 0, 255) + np.zeros_like(r)
                pixels = np.concatenate([pixels, a[..., None]], axis=-1)
            pixels = np.clip(pixels, 0, 255).astype(np.uint8)
            out = np.zeros((rows.shape[0], stride), dtype=np.uint8)
            out[:, :width * size_of_pixel] = pixels.reshape(rows.shape[0], width * size_of_pixel)
            f.write(out.tobytes())


if __name__ == "__main__":
    main()
