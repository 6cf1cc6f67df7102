# SPDX-License-Identifier: Apache-2.0
# Sourced by scripts/stage-printer.sh: the web interface in Debian's
# Chromium, headless, and its test page.
#   - the home page, the printer's page and its printing defaults, read as
#     Chromium shows them (--dump-dom): the app's footer, the switch in words,
#     "Print Test Page"; screenshots of the last two in $root/screens;
#   - the printer's three icons, the app's own;
#   - "Print Test Page" (submitted as the browser's form): the page that
#     arrives is the photograph, its left half enhanced, its right half the
#     page of samples/retina.jpg printed with zel-enhance=off (check_halves.py).
echo "== 13: the web interface and its test page"
ensure_packages chromium
mkdir -p "$root/screens"
chromium_run() {  # chromium_run ARGUMENT...: one headless run with a profile of its own
  local profile
  profile=$(mktemp -d "$root/chromium.XXXXXX")
  timeout 60 chromium --headless --no-sandbox --disable-gpu --disable-quic --no-first-run \
    --disable-background-networking --disable-component-update --disable-sync --user-data-dir="$profile" "$@" 2>/dev/null
}
web="http://127.0.0.1:$port"
# The settings pages and Print Test Page are for administrators: the
# administrator that access.sh made for this run (as root), by HTTP Basic.
[ -z "${admin_user:-}" ] || web="http://$admin_user:admin-pw-$$@127.0.0.1:$port"
# One table: page, path, words it must show (';' between them), whether a
# screenshot is kept in $root/screens (the printing defaults page is the one
# in docs/printer-app.md).
web_cases=(
  "home|/|enhances the photographs of every job|"
  "printer|/real|Print Test Page;icon-md.png|screenshot"
  "printing|/real/printing|Photo enhancement (zel): sharper, clearer photographs;On: every job enhanced;Off: printed as sent|screenshot"
)
for entry in "${web_cases[@]}"; do
  IFS='|' read -r what path words screenshot <<<"$entry"
  dom=$(chromium_run --dump-dom "$web$path")
  missing=""
  IFS=';' read -r -a phrases <<<"$words"
  for phrase in "${phrases[@]}"; do grep -qF "$phrase" <<<"$dom" || missing+=" \"$phrase\""; done
  if [ -n "$screenshot" ]; then
    (cd "$root/screens" && chromium_run --window-size=1000,1100 --screenshot="$root/screens/$what.png" "$web$path" >/dev/null)
    [ -s "$root/screens/$what.png" ] || missing+=" (no screenshot)"
  fi
  if [ -z "$missing" ]; then ok "the $what page ($path) shows ${words//;/, }"; else failed "the $what page ($path) lacks$missing"; fi
done
# The printer's icons: the app's own drawing (the dark square, the white sheet), 48, 128 and 512 pixels.
for icon in sm:48 md:128 lg:512; do
  IFS=: read -r name size <<<"$icon"
  if /usr/bin/python3 - "http://127.0.0.1:$port/real/icon-$name.png" "$size" <<'PY'
import io, sys, urllib.request
from PIL import Image
image = Image.open(io.BytesIO(urllib.request.urlopen(sys.argv[1], timeout=10).read())).convert("RGBA")
s = int(sys.argv[2])
sys.exit(not (image.size == (s, s) and image.getpixel((s // 2, s // 20))[:3] == (0x1f, 0x3a, 0x4d)
              and image.getpixel((s // 2, int(s * 0.15)))[:3] == (255, 255, 255) and image.getpixel((0, 0))[3] == 0))
PY
  then ok "icon-$name.png is the app's own, ${size} pixels"; else failed "icon-$name.png is not the app's own ${size}-pixel icon"; fi
done
print_job test-page-plain image/jpeg "$top/samples/retina.jpg" "keyword zel-enhance off"
banner=$(/usr/bin/python3 tests/printer-app/web_form.py "$web/real" print-test-page 2>&1 || true)
echo "  Print Test Page: $banner"
test_page=""
for _ in $(seq 1 300); do
  test_page=$(find "$root/received" -name "*-test_page.pwg" | head -n 1)
  [ -z "$test_page" ] || break
  sleep 0.2
done
if [ -n "$test_page" ] && [ -n "$(received test-page-plain)" ] &&
    /usr/bin/python3 tests/printer-app/check_halves.py "$test_page" "$(received test-page-plain)"; then
  ok "the test page arrived: the photograph's left half enhanced, its right half as taken"
else
  failed "the test page did not arrive as half enhanced, half not"
fi
