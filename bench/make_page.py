#!/usr/bin/python3
"""Writes a synthetic printed page as a 24-bit bottom-up BMP, for measuring
zel-enhance on large pages without checking such files in.

    /usr/bin/python3 bench/make_page.py page.bmp            600-dpi A2, 9933 x 14043
    /usr/bin/python3 bench/make_page.py page.bmp 4000 3000

The page holds smooth colour gradients, a photograph-like band of noise and
dark strokes like lines of text, so that codecs and the enhancement see
something like print work. It is written a band at a time (numpy).
"""
import struct
import sys

import numpy as np


def main():
    path = sys.argv[1]
    width = int(sys.argv[2]) if len(sys.argv) > 2 else 9933
    height = int(sys.argv[3]) if len(sys.argv) > 3 else 14043
    stride = (width * 3 + 3) // 4 * 4
    size = 54 + stride * height
    rng = np.random.default_rng(1)
    x = np.arange(width, dtype=np.float32)
    with open(path, "wb") as f:
        f.write(b"BM" + struct.pack("<IHHI", size, 0, 0, 54))
        f.write(struct.pack("<IiiHHIIiiII", 40, width, height, 1, 24, 0, stride * height,
                            23622, 23622, 0, 0))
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
            pixels = np.clip(pixels, 0, 255).astype(np.uint8)
            out = np.zeros((rows.shape[0], stride), dtype=np.uint8)
            out[:, :width * 3] = pixels.reshape(rows.shape[0], width * 3)
            f.write(out.tobytes())


if __name__ == "__main__":
    main()
