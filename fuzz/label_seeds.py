#!/usr/bin/python3
# SPDX-License-Identifier: Apache-2.0
"""Writes the readers' seeds for labels: PNG chunks kept, dropped, damaged
and out of place, palette pictures with chunks and bad indices, JPEG APP and
COM segments and the kinds of JPEG that are refused by name.

    /usr/bin/python3 fuzz/label_seeds.py fuzz/corpus
"""
import os
import struct
import sys
import zlib

SIGNATURE = b"\x89PNG\r\n\x1a\n"


def chunk(kind, data, bad_crc=False):
    crc = zlib.crc32(kind + data) ^ (0x5A if bad_crc else 0)
    return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", crc)


def png(width, height, colour_type, rows, before_plte=b"", plte=b"", before_idat=b"",
        after_idat=b"", bad_adler=False):
    raw = b"".join(b"\0" + r for r in rows)
    idat = zlib.compress(raw, 9)
    if bad_adler:
        idat = idat[:-1] + bytes([idat[-1] ^ 1])
    ihdr = struct.pack(">IIBBBBB", width, height, 8, colour_type, 0, 0, 0)
    return (SIGNATURE + chunk(b"IHDR", ihdr) + before_plte + (chunk(b"PLTE", plte) if plte else b"")
            + before_idat + chunk(b"IDAT", idat) + after_idat + chunk(b"IEND", b""))


def rgb_rows(width, height):
    return [bytes((x * 40 + y * 7 + c * 60) & 255 for x in range(width) for c in range(3))
            for y in range(height)]


def icc(space):
    p = bytearray(400)
    struct.pack_into(">I", p, 0, 400)
    p[12:16], p[16:20], p[20:24], p[36:40] = b"mntr", space, b"XYZ ", b"acsp"
    struct.pack_into(">III", p, 68, 0xF6D6, 0x10000, 0xD32D)
    for i in range(132, 400):  # noise: libpng refuses a profile that compresses to very little
        p[i] = (i * 151 + 17) * 7 % 251
    return bytes(p)


def iccp(profile):
    return chunk(b"iCCP", b"ICC profile\0\0" + zlib.compress(profile))


def text(keyword, value, bad_crc=False):
    return chunk(b"tEXt", keyword + b"\0" + value, bad_crc)


def segment(marker, data):
    return bytes([0xFF, marker]) + struct.pack(">H", len(data) + 2) + data


def main(folder):
    png_dir = os.path.join(folder, "fuzz_read_png")
    jpeg_dir = os.path.join(folder, "fuzz_read_jpeg")
    os.makedirs(png_dir, exist_ok=True)
    os.makedirs(jpeg_dir, exist_ok=True)
    rows = rgb_rows(6, 4)
    chrm = struct.pack(">8I", 31270, 32900, 64000, 33000, 30000, 60000, 15000, 6000)
    labels = (chunk(b"gAMA", struct.pack(">I", 45455)) + chunk(b"cHRM", chrm)
              + chunk(b"cICP", bytes([1, 13, 0, 1])) + chunk(b"tIME", bytes([7, 234, 12, 18, 2, 30, 0]))
              + text(b"Copyright", b"(c) zel") + chunk(b"zTXt", b"Description\0\0" + zlib.compress(b"a page"))
              + chunk(b"iTXt", b"Title\0\0\0de\0Titel\0" + "Seite \u00fc\u20ac".encode())
              + chunk(b"zeLk", b"safe") + chunk(b"zeLK", b"unsafe")
              + chunk(b"pHYs", struct.pack(">IIB", 2, 1, 0)))
    seeds = {
        "labels.png": png(6, 4, 2, rows, before_idat=labels, after_idat=text(b"Comment", b"late")),
        "damaged_labels.png": png(6, 4, 2, rows, before_idat=text(b"Title", b"x", True)
                                  + chunk(b"gAMA", b"\0\0") + chunk(b"zTXt", b"Comment\0\0\x12\x34")
                                  + chunk(b"tEXt", b""), after_idat=text(b"Comment", b"y", True)),
        "lab_profile.png": png(6, 4, 2, rows, before_idat=iccp(icc(b"Lab "))),
        "gray_rgb_profile.png": png(6, 4, 0, [bytes(range(6))] * 4, before_idat=iccp(icc(b"RGB "))),
        "palette_chunks.png": png(4, 3, 3, [bytes([0, 1, 2, 3]), bytes([3, 2, 1, 0]), bytes([0, 2, 1, 3])],
                                  before_plte=chunk(b"sBIT", b"\5\5\5"),
                                  plte=bytes([200, 30, 40, 20, 180, 60, 10, 20, 220, 250, 240, 100]),
                                  before_idat=chunk(b"bKGD", b"\2") + chunk(b"hIST", bytes(8))
                                  + chunk(b"sPLT", b"z\0\x08\1\2\3\xff\0\1")),
        "palette_bad_index.png": png(4, 3, 3, [bytes([0, 1, 2, 3]), bytes([3, 9, 1, 0]), bytes([0, 2, 1, 3])],
                                     plte=bytes([200, 30, 40, 20, 180, 60, 10, 20, 220, 250, 240, 100])),
        "bad_adler.png": png(6, 4, 2, rows, bad_adler=True),
        "animated.png": png(6, 4, 2, rows, before_idat=chunk(b"acTL", bytes(8))),
    }
    for name, data in seeds.items():
        with open(os.path.join(png_dir, "label_" + name), "wb") as f:
            f.write(data)

    # JPEG headers up to the first scan: the segments, then frames of the
    # kinds refused by name.
    frame = bytes([0xFF, 0xC0, 0, 11, 8, 0, 8, 0, 8, 1, 1, 0x11, 0])
    scan = bytes([0xFF, 0xDA, 0, 8, 1, 1, 0, 0, 63, 0, 0, 0xFF, 0xD9])
    segments = (segment(0xED, b"Photoshop 3.0\0" + b"8BIM\x04\x04\0\0\0\0\0\x05\x1c\x02\x78\0\1z\0")
                + segment(0xE1, b"http://ns.adobe.com/xmp/extension/\0" + b"0" * 32 + bytes(8) + b"<x/>")
                + segment(0xEC, b"Ducky\0\1\0\4\0\0\0\x3c\0") + segment(0xFE, b"shot on film")
                + segment(0xEE, b"Adobe\0\x64\0\0\0\0\1")
                + segment(0xE2, b"ICC_PROFILE\0\1\1" + icc(b"RGB ")))
    # The segments in front of a whole JPEG of the corpus, after its SOI.
    with open(os.path.join(jpeg_dir, "rgb_baseline.jpg"), "rb") as f:
        baseline = f.read()
    jpeg_seeds = {
        "segments.jpg": baseline[:2] + segments + baseline[2:],
        "twelve_bit.jpg": b"\xff\xd8" + bytes([0xFF, 0xC1, 0, 11, 12, 0, 8, 0, 8, 1, 1, 0x11, 0]) + scan,
        "lossless.jpg": b"\xff\xd8" + bytes([0xFF, 0xC3, 0, 11, 8, 0, 8, 0, 8, 1, 1, 0x11, 0]) + scan,
        "cmyk.jpg": b"\xff\xd8" + bytes([0xFF, 0xC0, 0, 20, 8, 0, 8, 0, 8, 4]) + b"\1\x11\0\2\x11\0\3\x11\0\4\x11\0"
                    + bytes([0xFF, 0xDA, 0, 14, 4, 1, 0, 2, 0, 3, 0, 4, 0, 0, 63, 0, 0, 0, 0xFF, 0xD9]),
        "bad_icc_marker.jpg": baseline[:2] + segment(0xE2, b"ICC_PROFILE\0\0\0" + bytes(16))
                              + baseline[2:],
    }
    for name, data in jpeg_seeds.items():
        with open(os.path.join(jpeg_dir, "label_" + name), "wb") as f:
            f.write(data)


if __name__ == "__main__":
    main(sys.argv[1] if len(sys.argv) > 1 else "fuzz/corpus")
