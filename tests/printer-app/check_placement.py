# SPDX-License-Identifier: Apache-2.0
"""Checks where a picture arrived on a printed page, and that it stands as
every viewer shows it.

    python3 check_placement.py PAGE.pwg PICTURE WIDTHxHEIGHT MARGIN TURN

PAGE.pwg is the raster the printer received (its first page), PICTURE the
file that was printed, WIDTHxHEIGHT the size the picture must have and
MARGIN the media's margin, both in pixels at 300 dpi (scaled to the page's
resolution; the picture is centred in
the page less its margins, and cropped to it), TURN how the picture must
stand on the page: upright (as a viewer shows it, its EXIF orientation
applied), left (turned a quarter anticlockwise, a landscape picture on a
portrait page) or "-" (not judged: a filled picture, cropped).

The picture's place is the box of the page's non-white pixels; it must be
within 2 pixels of the expected one. The picture stands right when, of its
eight turns and mirror images, the expected one is the closest to the page
(both reduced to 48 x 48 pixels, in gray).
"""
import sys

from PIL import Image, ImageChops, ImageOps

sys.path.insert(0, sys.path[0])
from raster_pages import pages  # noqa: E402

TURNS = {
    "upright": None,
    "left": Image.Transpose.ROTATE_90,
}
ALL = [None, Image.Transpose.ROTATE_90, Image.Transpose.ROTATE_180, Image.Transpose.ROTATE_270,
       Image.Transpose.FLIP_LEFT_RIGHT, Image.Transpose.FLIP_TOP_BOTTOM, Image.Transpose.TRANSPOSE,
       Image.Transpose.TRANSVERSE]
NAMES = ["upright", "turned left", "upside down", "turned right", "mirrored", "upside down mirrored",
         "mirrored on its diagonal", "mirrored on its other diagonal"]


def difference(a, b):
    histogram = ImageChops.difference(a, b).histogram()
    return sum(i * n for i, n in enumerate(histogram)) / (a.width * a.height)


def main(argv):
    page_file, picture_file, size, margin, turn = argv[1:6]
    width, height = (int(v) for v in size.split("x"))
    margin = int(margin)
    page_w, page_h, dpi, page = next(pages(page_file))
    scale = dpi / 300
    width, height, margin = round(width * scale), round(height * scale), round(margin * scale)
    gray = page.convert("L")
    # Non-white: below 250 (the picture's own near-white edges are few).
    box = gray.point(lambda v: 255 if v < 250 else 0).getbbox()
    area_w, area_h = page_w - 2 * margin, page_h - 2 * margin
    left = margin + (area_w - width) // 2
    top = margin + (area_h - height) // 2
    expected = (max(left, margin), max(top, margin), min(left + width, margin + area_w),
                min(top + height, margin + area_h))
    failures = []
    if box is None or any(abs(a - b) > 2 for a, b in zip(box, expected)):
        failures.append(f"the picture covers {box}, not {expected}")
    if turn != "-" and box:
        shown = ImageOps.exif_transpose(Image.open(picture_file)).convert("L")
        placed = gray.crop(box).resize((48, 48), Image.Resampling.BOX)
        scores = [difference(placed, (shown.transpose(t) if t is not None else shown).resize((48, 48), Image.Resampling.BOX))
                  for t in ALL]
        wanted = ALL.index(TURNS[turn])
        best = min(range(len(ALL)), key=lambda i: scores[i])
        if best != wanted:
            failures.append(f"the picture stands {NAMES[best]} (difference {scores[best]:.1f}), "
                            f"not {NAMES[wanted]} (difference {scores[wanted]:.1f})")
    print(f"  page {page_w}x{page_h} at {dpi} dpi: picture at {box}")
    for failure in failures:
        print(f"  {failure}")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
