#!/usr/bin/python3
# SPDX-License-Identifier: Apache-2.0
"""Counts what zel-enhance makes of a collection of PNG and JPEG files.

    suite_counts.py ZEL_ENHANCE FOLDER... [--lenient] [--show]

Every .png, .jpg and .jpeg file under the folders is enhanced into the same
format (PNG to PNG, JPEG to JPEG). The counts: files enhanced and refused
(refusals grouped by their reason's first words), the most lines a file
printed, and for each kind of metadata how many inputs carry it and how many
outputs still do:

  PNG   the ancillary chunks that stay true when the pixels change: gAMA,
        cHRM, sRGB, iCCP, cICP, mDCV, cLLI, pHYs, tEXt, zTXt, iTXt, eXIf,
        tIME, bKGD and any chunk marked safe to copy (tRNS becomes alpha and
        is not counted);
  JPEG  every APP and COM segment, by marker and identifier, but the JFIF
        header (every JPEG writer writes its own).

A file "keeps all" when every such kind it carries is in its output. --show
prints one line for each file.

Test files to count come with Debian's source packages: `apt-get source
libpng1.6 libjpeg-turbo` (with deb-src lines in apt's sources) gives
libpng's contrib/pngsuite and contrib/testpngs (its "crashers" among them)
and libjpeg-turbo's testimages.
"""
import collections
import os
import subprocess
import sys
import tempfile

KEPT_PNG = {"gAMA", "cHRM", "sRGB", "iCCP", "cICP", "mDCV", "cLLI", "pHYs", "tEXt", "zTXt",
            "iTXt", "eXIf", "tIME", "bKGD"}


def png_kinds(data):
    kinds = set()
    at = 8
    while at + 12 <= len(data):
        length = int.from_bytes(data[at:at + 4], "big")
        kind = data[at + 4:at + 8].decode("latin-1")
        if kind in KEPT_PNG or (kind[:1].islower() and kind[3:4].islower()):
            kinds.add(kind)
        if kind == "IEND":
            break
        at += 12 + length
    return kinds


def jpeg_kinds(data):
    kinds = set()
    at = 2
    while at + 4 <= len(data) and data[at] == 0xFF:
        marker = data[at + 1]
        if marker == 0xDA:
            break
        length = int.from_bytes(data[at + 2:at + 4], "big")
        body = data[at + 4:at + 2 + length]
        if 0xE0 <= marker <= 0xEF or marker == 0xFE:
            ident = body.split(b"\0", 1)[0][:30].decode("latin-1") if marker != 0xFE else ""
            name = "COM" if marker == 0xFE else "APP%d %s" % (marker - 0xE0, ident)
            if not name.startswith("APP0 JFIF"):
                kinds.add(name.strip())
        at += 2 + length
    return kinds


def main(argv):
    args = [a for a in argv[1:] if not a.startswith("--")]
    lenient = "--lenient" in argv
    show = "--show" in argv
    if len(args) < 2:
        print(__doc__)
        return 2
    tool, folders = args[0], args[1:]
    files = []
    for folder in folders:
        for root, _, names in os.walk(folder, followlinks=True):
            for name in sorted(names):
                if name.lower().endswith((".png", ".jpg", ".jpeg")):
                    files.append(os.path.join(root, name))
    enhanced = refused = keeps_all = 0
    reasons = collections.Counter()
    carried = collections.Counter()
    kept = collections.Counter()
    most_lines = 0
    with tempfile.TemporaryDirectory() as scratch:
        for path in sorted(files):
            jpeg = not path.lower().endswith(".png")
            out = os.path.join(scratch, "out.jpg" if jpeg else "out.png")
            command = [tool, path, out] + (["--lenient"] if lenient else [])
            run = subprocess.run(command, capture_output=True, text=True, errors="replace")
            lines = run.stderr.count("\n")
            most_lines = max(most_lines, lines)
            with open(path, "rb") as f:
                data = f.read()
            before = jpeg_kinds(data) if jpeg else png_kinds(data)
            if run.returncode != 0:
                refused += 1
                reason = run.stderr.strip().split(": ", 2)[-1]
                reasons[" ".join(reason.split()[:4])] += 1
                if show:
                    print("refused  %s: %s" % (path, reason))
                continue
            enhanced += 1
            with open(out, "rb") as f:
                after = jpeg_kinds(f.read()) if jpeg else png_kinds(f.read())
            for kind in before:
                carried[kind] += 1
                kept[kind] += kind in after
            if before <= after:
                keeps_all += 1
            if show:
                print("enhanced %s: %d lines, lost %s" % (path, lines,
                                                          sorted(before - after) or "nothing"))
            os.remove(out)
    print("files %d: enhanced %d, refused %d; keeps all it carries: %d; at most %d lines a file"
          % (len(files), enhanced, refused, keeps_all, most_lines))
    for reason, count in reasons.most_common():
        print("  refused %3d  %s ..." % (count, reason))
    for kind in sorted(carried):
        print("  %-34s carried by %3d enhanced files, kept by %3d" % (kind, carried[kind],
                                                                     kept[kind]))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
