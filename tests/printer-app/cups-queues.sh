# SPDX-License-Identifier: Apache-2.0
# Sourced by scripts/stage-printer.sh once the app serves the printer "real"
# (started with cups-job-options=yes): jobs printed as a desktop prints them,
# with lp through a private cupsd's driverless queue to the app, made with
# `lpadmin -m everywhere` and the defaults that let every job carry
# zel-enhance and print-scaling (docs/printer-app.md). Checked from the
# pages the real printer received, on A4 with margins of 1/6 inch (sizes in
# pixels at 300 dpi: the page 2480 x 3507, the margins 50):
#   - each photo at its place and size for its print-scaling, standing as a
#     viewer shows it (check_placement.py);
#   - -o zel-enhance=off: the page as placed; without it (three of the
#     photos): that page enhanced as the library does (zel_check_raster);
#   - a job that names neither option prints (the queue's defaults carry them).
. tests/printer-app/cupsd.sh
echo "== 12: photos from lp through a driverless CUPS queue"
if "$PWD/$build/tests/printer-app/zel_placement_tests" --gtest_brief=1 >"$work/placement.log" 2>&1; then
  ok "the placement table (zel_placement_tests)"
else
  cat "$work/placement.log" >&2
  failed "the placement table (zel_placement_tests)"
fi
start_cupsd
# print-color-mode-default=color: cupsd takes a queue whose PPD it read with
# that broken line (below) for a gray printer (docs/printer-app.md).
lpadmin -p zel -E -v "$printer" -m everywhere -o zel-enhance-default=on -o print-scaling-default=auto \
  -o print-color-mode-default=color
# CUPS 2.4.2's lpadmin writes the printer's mandatory job attributes as a
# broken PPD line; its ipp backend writes it right during the first job, which
# CUPS sends as PostScript the app cannot print (docs/printer-app.md). That
# job is sent, and its end waited for, before the checks.
lp_job zel lp-first "$top/samples/retina.jpg"

# Pictures with what their files record.
/usr/bin/python3 - "$work" "$top/samples/coffee.png" <<'PY'
import sys
from PIL import Image
work, coffee = sys.argv[1], Image.open(sys.argv[2]).convert("RGB")
portrait = coffee.transpose(Image.Transpose.ROTATE_270)  # 400 x 600
portrait.save(f"{work}/portrait.jpg", quality=92, dpi=(150, 150))
# Stored on its side, with EXIF orientation 6: viewers turn it upright.
exif = Image.Exif()
exif[274] = 6
portrait.transpose(Image.Transpose.ROTATE_90).save(f"{work}/exif6.jpg", quality=92, dpi=(150, 150),
                                                   exif=exif.tobytes())
coffee.crop((100, 50, 500, 350)).save(f"{work}/nodpi.png")  # 400 x 300, no resolution
PY

# One table: job name, file, lp options, the placed size, the margin, how it
# stands, whether the job is printed enhanced too (a picture read a row at a
# time, a turned one, and one turned through print-scaling=fill).
placement_cases=(
  "lp-retina|$top/samples/retina.jpg||2380x2380|50|upright|enhanced"   # 1411 px at 150 ppi: too large, fitted
  "lp-coffee|$top/samples/coffee.png||1250x1875|50|left|"              # 600 x 400 at 96 ppi: its size, turned
  "lp-portrait|$work/portrait.jpg||800x1200|50|upright|"               # 400 x 600 at 150 ppi: its size
  "lp-exif|$work/exif6.jpg||800x1200|50|upright|enhanced"              # the same, stored on its side
  "lp-none|$work/nodpi.png|-o print-scaling=none|450x600|50|left|"     # no resolution: 200 ppi
  "lp-fit|$top/samples/coffee.png|-o print-scaling=fit|2271x3407|50|left|"
  "lp-fill|$top/samples/coffee.png|-o print-scaling=fill|2380x3570|50|-|enhanced"  # cropped to the margins
)
for entry in "${placement_cases[@]}"; do
  IFS='|' read -r name file options size margin turn enhanced <<<"$entry"
  # Draft quality: the printer's lowest resolution, 300 dpi, for speed.
  # shellcheck disable=SC2086  # the options are separate words
  lp_job zel "$name-off" "$file" -o print-quality=3 -o zel-enhance=off $options
  if [ -n "$enhanced" ]; then
    # shellcheck disable=SC2086
    lp_job zel "$name" "$file" -o print-quality=3 $options
  fi
  off=$(received "$name-off")
  # A photo from the desktop prints in colour on this colour printer.
  if [ -n "$off" ] && /usr/bin/python3 tests/printer-app/raster_pages.py "$off" | grep -q ' rgb '; then
    ok "$name: printed in colour"
  else
    failed "$name: not printed in colour ($( [ -n "$off" ] && /usr/bin/python3 tests/printer-app/raster_pages.py "$off" | head -n 1))"
  fi
  if [ -n "$off" ] && /usr/bin/python3 tests/printer-app/check_placement.py "$off" "$file" "$size" "$margin" "$turn"; then
    ok "$name: placed ${size} ($turn) on the page"
  else
    failed "$name: not placed ${size} ($turn)"
    [ -z "$off" ] || /usr/bin/python3 tests/printer-app/raster_pages.py "$off" --png "$work/$name-off"
  fi
  [ -n "$enhanced" ] || continue
  if [ -n "$off" ] && [ -n "$(received "$name")" ]; then
    check_pages "$name: the page enhanced as the library enhances the page of zel-enhance=off" "$off" "$name" enhanced
  else
    failed "$name: the printer did not receive both pages"
  fi
done
