#!/usr/bin/python3
# SPDX-License-Identifier: Apache-2.0
"""Writes the PDFs that zel-pdf is measured on, from photographs given on the
command line (any format Pillow reads):

    /usr/bin/python3 bench/make_pdf.py photos OUT.pdf DIR PHOTO...
        12 pages, each one 3000 x 4000 JPEG (quality 90, 4:2:0) made from
        the photographs in turn, scaled, mirrored or turned, through img2pdf
        (the JPEGs go in as they are); the JPEGs stay in DIR
    /usr/bin/python3 bench/make_pdf.py report OUT.pdf DIR PHOTO...
        a text-heavy report through ReportLab: 12 pages of text, three of
        them with a 1200 x 900 JPEG photograph
"""
import os
import sys

import img2pdf
from PIL import Image, ImageOps
from reportlab.lib.pagesizes import A4
from reportlab.pdfgen import canvas


def variant(photo, index, size):
    img = Image.open(photo).convert("RGB")
    if index % 3 == 1:
        img = ImageOps.mirror(img)
    elif index % 3 == 2:
        img = img.transpose(Image.ROTATE_90)
    return ImageOps.fit(img, size, Image.LANCZOS)


def photos(out, workdir, sources):
    files = []
    for i in range(12):
        path = os.path.join(workdir, "page%02d.jpg" % (i + 1))
        variant(sources[i % len(sources)], i, (3000, 4000)).save(path, quality=90, subsampling=2)
        files.append(path)
    with open(out, "wb") as f:
        f.write(img2pdf.convert(files))


def report(out, workdir, sources):
    c = canvas.Canvas(out, pagesize=A4)
    for page in range(12):
        text = c.beginText(50, 800)
        text.setFont("Helvetica", 9)
        lines = 40 if page % 4 == 1 else 80
        for i in range(lines):
            text.textLine("Page %d, line %d: quarterly figures, remarks and the words of a long report, "
                          "set in a standard font." % (page + 1, i + 1))
        c.drawText(text)
        if page % 4 == 1:
            path = os.path.join(workdir, "report%02d.jpg" % page)
            variant(sources[page % len(sources)], page, (1200, 900)).save(path, quality=85)
            c.drawImage(path, 50, 80, 480, 360)
        c.showPage()
    c.save()


def main():
    kind, out, workdir, sources = sys.argv[1], sys.argv[2], sys.argv[3], sys.argv[4:]
    os.makedirs(workdir, exist_ok=True)
    {"photos": photos, "report": report}[kind](out, workdir, sources)


if __name__ == "__main__":
    main()
