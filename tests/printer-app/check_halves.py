# SPDX-License-Identifier: Apache-2.0
"""Checks a printed test page against the page of the same photograph printed
without enhancement: the right half of the picture the same pixels, the left
half changed nearly everywhere, a white line between them.

    python3 check_halves.py TEST-PAGE.pwg PLAIN-PAGE.pwg
"""
import sys

from PIL import ImageChops

sys.path.insert(0, sys.path[0])
from raster_pages import pages  # noqa: E402

*_, test = next(pages(sys.argv[1]))
*_, plain = next(pages(sys.argv[2]))
failures = []
if test.size != plain.size or test.mode != plain.mode:
    sys.exit(f"  the pages differ in size or kind: {test.size} {test.mode}, {plain.size} {plain.mode}")
box = plain.convert("L").point(lambda v: 255 if v < 250 else 0).getbbox()
left, top, right, bottom = box
middle = (left + right) // 2
margin = (right - left) // 50  # around the white line
changed = lambda part: ImageChops.difference(test.crop(part), plain.crop(part)).convert("L").point(
    lambda v: 255 if v else 0).histogram()[255] / ((part[2] - part[0]) * (part[3] - part[1]))
right_changed = changed((middle + margin, top, right, bottom))
left_changed = changed((left, top, middle - margin, bottom))
line = test.convert("L").crop((middle - 1, top, middle + 1, bottom)).getextrema()
print(f"  picture {box}: left half {100 * left_changed:.1f}% changed, right half {100 * right_changed:.1f}%, "
      f"line {line}")
if right_changed != 0:
    failures.append("the right half is not the photograph as taken")
if left_changed < 0.5:
    failures.append("the left half is not enhanced")
if line[0] < 250:
    failures.append("no white line between the halves")
for failure in failures:
    print(f"  {failure}")
sys.exit(1 if failures else 0)
