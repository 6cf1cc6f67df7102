# SPDX-License-Identifier: Apache-2.0
# Sourced by scripts/stage-printer.sh (its servers, helpers and counters):
# PDF and text jobs for printers that take no PDF.
#   nopdf    ippeveprinter taking PWG raster, Apple raster and JPEG, in colour
#            (-s 10,10): every PDF job is drawn into PWG raster pages;
#   urfonly  ippeveprinter taking Apple raster alone (at 600 dpi): pages go as URF;
#   pdfonly  ippeveprinter taking PDF alone: the app cannot print to it, and
#            adding it is refused.
# Checked from the arrived pages (tests/printer-app/raster_pages.py reads
# them): size, resolution, colour, page count, ink on the page; a text PDF
# (made by CUPS's texttopdf, as CUPS makes one of every text job) arrives
# the same with the enhancement on and off (text is not sharpened), a PDF
# with photographs differs (its photographs are enhanced); damaged and locked
# PDFs end aborted with a message and send nothing.

echo "== 9b: PDF and text jobs for printers without PDF (at $SECONDS s)"
raster_pages="/usr/bin/python3 $top/tests/printer-app/raster_pages.py"

# extra_printer NAME FORMATS: starts ippeveprinter NAME taking FORMATS, in
# colour, keeping what it receives in $root/received-NAME; sets extra_uri.
extra_printer() {
  local name=$1 formats=$2 port
  port=$(free_port)
  mkdir -p "$root/received-$name"
  (cd "$root" && exec ippeveprinter -n localhost -p "$port" -s 10,10 -c /bin/true -r off -k \
    -d "$root/received-$name" -f "$formats" "zel test $name" >"$root/printer-$name.log" 2>&1) &
  pids+=($!)
  extra_uri="ipp://127.0.0.1:$port/ipp/print"
  wait_for 15 answers "$extra_uri" || { failed "ippeveprinter $name did not start"; return 1; }
}

extra_printer nopdf image/pwg-raster,image/urf,image/jpeg
nopdf_printer_uri=$extra_uri
"$app" add -d nopdf -m zel_ipp -v "$extra_uri"
extra_printer urfonly image/urf
"$app" add -d urfonly -m zel_ipp -v "$extra_uri"
extra_printer pdfonly application/pdf
if "$app" add -d pdfonly -m zel_ipp -v "$extra_uri" >"$work/pdfonly.out" 2>&1; then
  failed "a printer that takes PDF alone was added"
else
  ok "a printer that takes PDF alone is refused: $(head -n 1 "$work/pdfonly.out")"
fi
if grep -q "takes neither PWG raster nor Apple raster" "$root/app.log"; then
  ok "the log says why the PDF-only printer was refused"
else
  failed "no line in the log about the PDF-only printer"
fi

formats=$(attribute "$server/ipp/print/nopdf" document-format-supported)
if grep -q "application/pdf" <<<"$formats"; then
  ok "nopdf lists application/pdf, which the app draws for it: $formats"
else
  failed "nopdf does not list application/pdf: $formats"
fi

# A text job as CUPS makes it: two A4 pages of plain text through texttopdf.
seq 1 90 | sed 's/^/A line of a plain text job, the text of line number /' >"$work/text.txt"
/usr/lib/cups/filter/texttopdf 1 zel-test text 1 "media=A4" "$work/text.txt" >"$work/text.pdf" 2>"$work/texttopdf.log" ||
  failed "texttopdf could not make the text job's PDF"
kinds="$top/tests/pdf/fixtures/kinds.pdf"

# received_on PRINTER NAME: the file PRINTER kept for job NAME.
received_on() { find "$root/received-$1" -name "*-$2.*" ! -name "*.prn" | head -n 1; }

# One table: job, printer, file, job attributes; then what the pages must be
# ("page 1 WxH DPI COLOR", one per page; "ink" asks for ink on every page),
# and the magic the file starts with.
render_cases=(
  "render-text|nopdf|$work/text.pdf|resolution printer-resolution 300dpi|page 1 2480x3507 300 rgb;page 2 2480x3507 300 rgb|RaS2"
  "render-text-off|nopdf|$work/text.pdf|resolution printer-resolution 300dpi;keyword zel-enhance off|page 1 2480x3507 300 rgb;page 2 2480x3507 300 rgb|RaS2"
  "render-kinds|nopdf|$kinds|resolution printer-resolution 300dpi|page 1 2480x3507 300 rgb|RaS2"
  "render-kinds-off|nopdf|$kinds|resolution printer-resolution 300dpi;keyword zel-enhance off|page 1 2480x3507 300 rgb|RaS2"
  "render-gray|nopdf|$kinds|resolution printer-resolution 300dpi;keyword print-color-mode monochrome|page 1 2480x3507 300 gray|RaS2"
  "render-600|nopdf|$work/text.pdf|resolution printer-resolution 600dpi|page 1 4960x7015 600 rgb;page 2 4960x7015 600 rgb|RaS2"
  "render-urf|urfonly|$work/text.pdf||page 1 4960x7015 600 rgb;page 2 4960x7015 600 rgb|UNIRAST"
)
for entry in "${render_cases[@]}"; do
  IFS='|' read -r name queue file attrs pages magic <<<"$entry"
  IFS=';' read -r -a attr_list <<<"$attrs"
  PRINTER="$server/ipp/print/$queue" print_job "$name" application/pdf "$file" "${attr_list[@]}"
  expect_job "$name" completed
  got=$(received_on "$queue" "$name")
  if [ -z "$got" ]; then
    failed "$name: nothing arrived at $queue"
    continue
  fi
  if [ "$(head -c ${#magic} "$got")" = "$magic" ]; then ok "$name arrived as $magic"; else failed "$name did not arrive as $magic"; fi
  # The text job's pages also as PNG ($work/render-text-N.png), to look at.
  if [ "$name" = render-text ]; then png=(--png "$work/$name"); else png=(); fi
  $raster_pages "$got" "${png[@]}" >"$work/$name.pages" 2>&1 || true
  facts=$(sed 's/ ink=.*//' "$work/$name.pages" | paste -sd ';')
  if [ "$facts" = "$pages" ]; then ok "$name: $facts"; else failed "$name: pages \"$facts\", not \"$pages\""; fi
  if grep -q 'ink=0\.0000' "$work/$name.pages" || ! grep -q 'ink=' "$work/$name.pages"; then
    failed "$name: a page without ink"
  else
    ok "$name: every page has ink ($(grep -o 'ink=[0-9.]*' "$work/$name.pages" | paste -sd ' '))"
  fi
done
# Text is drawn, not enhanced: the same pages with the switch on and off.
if cmp -s "$(received_on nopdf render-text)" "$(received_on nopdf render-text-off)"; then
  ok "the text job's pages are the same with zel-enhance on and off: text is not sharpened"
else
  failed "the text job's pages differ with zel-enhance on and off"
fi
# Photographs are enhanced before the page is drawn: the page differs.
if [ -n "$(received_on nopdf render-kinds)" ] && ! cmp -s "$(received_on nopdf render-kinds)" "$(received_on nopdf render-kinds-off)"; then
  ok "the photographs' page differs with zel-enhance on and off: the photographs are enhanced"
else
  failed "the photographs' page is the same with zel-enhance on and off"
fi

# Damaged PDFs, each with and without the enhancement (zel-pdf's core reads
# it first when on, poppler alone when off).
head -c 4000 "$kinds" >"$work/cut.pdf"
printf '%%PDF-1.4\n%s\n' "$(head -c 3000 /dev/zero | tr '\0' 'x')" >"$work/garbage.pdf"
qpdf --encrypt secret secret 256 -- "$kinds" "$work/locked.pdf"
damaged_cases=(
  "cut-pdf|$work/cut.pdf" "garbage-pdf|$work/garbage.pdf" "locked-pdf|$work/locked.pdf"
)
for entry in "${damaged_cases[@]}"; do
  IFS='|' read -r name file <<<"$entry"
  for setting in on off; do
    PRINTER="$server/ipp/print/nopdf" print_job "$name-$setting" application/pdf "$file" "keyword zel-enhance $setting"
    expect_job "$name-$setting" aborted
    if grep -qF "not printed" <<<"$job_message"; then
      ok "job $name-$setting says why: $job_message"
    else
      failed "job $name-$setting: no message saying it was not printed (${job_message:-none})"
    fi
    if [ -z "$(received_on nopdf "$name-$setting")" ]; then ok "nothing of $name-$setting arrived"; else failed "$name-$setting arrived"; fi
  done
done
# A page of 200 x 200 inches printed at its own size (print-scaling none):
# 60000 x 60000 pixels at 300 dpi, past the memory budget of a drawn page.
img2pdf --pagesize 200inx200in -o "$work/huge-page.pdf" "$top/samples/retina.jpg"
PRINTER="$server/ipp/print/nopdf" print_job huge-page application/pdf "$work/huge-page.pdf" \
  "resolution printer-resolution 300dpi" "keyword print-scaling none" "keyword zel-enhance off"
expect_job huge-page aborted
if grep -qF "memory budget" <<<"$job_message"; then ok "job huge-page says why: $job_message"; else failed "job huge-page: no message about the memory budget (${job_message:-none})"; fi
if [ -z "$(received_on nopdf huge-page)" ]; then ok "nothing of huge-page arrived"; else failed "huge-page arrived"; fi
