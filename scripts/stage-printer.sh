#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Runs zel-printer-app between IPP clients and a real IPP printer, all on the
# loopback address, with their own folders in a temporary folder:
#   the printer  ippeveprinter on localhost (127.0.0.1 and ::1), keeping every
#                file it receives (-k), colour and gray, PWG raster, JPEG and
#                PDF; it needs a D-Bus, so a private dbus-daemon runs too;
#   the app      zel-printer-app server on 127.0.0.1 with its own spool,
#                state and log (cups-job-options=yes), and the printer "real" added with
#                `add -m zel_ipp -v ipp://127.0.0.1:PORT/ipp/print`.
# What the app advertises is checked first (0: the real printer's media and
# resolutions, or the defaults for a printer that does not answer, and the
# zel-enhance attributes). Jobs go in with ipptool; what the printer receives
# is compared with the
# library's result byte for byte (zel_check_raster: each page against
# ZEL_img_proc_ex of the page that is printed without enhancement; the PDF
# check of zel_pdf_tests: each photograph against the library's result):
#   1. a PWG raster of an sRGB page and an sGray page: both enhanced;
#   2. the same with zel-enhance=off: the pages as sent; the same pages as an
#      Apple raster (image/urf): enhanced as the library does;
#   3. JPEG and PNG photos placed on the page, colour and gray: each page the
#      library's result on the page the same job prints with zel-enhance=off;
#   4. a PDF: its photographs enhanced, the rest as it was; with
#      zel-enhance=off the PDF arrives byte for byte as sent;
#   5. the printer's default set to off with the modify sub-command: a job
#      without the attribute arrives unchanged, one with zel-enhance=on is
#      enhanced;
#   6. bad jobs: a raster cut short, a JPEG and a PNG cut short, a "PDF"
#      that is not one, a PNG declaring 100000 x 100000 pixels: each job ends
#      aborted with a message, nothing of it reaches the printer, and the
#      server goes on serving;
#   7. a job cancelled while its page is being enhanced: nothing arrives;
#   8. four jobs queued at once: all arrive, each whole, in order;
#   9. a printer that does not answer: the job ends aborted, "Not delivered";
#      a PDF for it (drawn into raster pages, since it never said it takes
#      PDF) ends aborted, "Not delivered", too;
#  10. ipptool's IPP Everywhere suite, with every sample document it names
#      made here (Debian ships none of them);
#  9b. PDF and text jobs for printers without PDF (tests/printer-app/pdf-render.sh);
#  9c. administration for administrators only, printing open
#      (tests/printer-app/access.sh);
#  12. photos printed with lp through a private cupsd's driverless queue:
#      tests/printer-app/cups-queues.sh;
#  13. the web interface in headless Chromium and its test page:
#      tests/printer-app/web-ui.sh;
#  11. no job of these is left active, the server's peak memory stays within
#      300 MiB, and `shutdown` stops it within ten seconds with its state (the
#      printer, its default) saved.
# Every process started here is stopped by its id on exit, failures included.
#
#   bash scripts/stage-printer.sh
#
# Build folder: build/release, the unit stage's (configured here when this
# stage runs first, and only the programs this stage needs are built).
set -euo pipefail
cd "$(dirname "$0")/.."
. scripts/lib/packages.sh

root=""
own_socket=""
pids=()
cleanup_hooks=()  # commands run on exit (the access checks' users and PAM file)
stop_all() {
  local pid
  for pid in "${pids[@]}"; do
    if kill -0 "$pid" 2>/dev/null; then
      kill "$pid" 2>/dev/null || true
      wait "$pid" 2>/dev/null || true
    fi
  done
  pids=()
}
cleanup() {
  local status=$?
  stop_all
  local hook
  for hook in "${cleanup_hooks[@]}"; do $hook >/dev/null 2>&1 || true; done
  if [ "$status" -ne 0 ] && [ -f "$root/app.log" ]; then
    echo "---- zel-printer-app log, errors and job lines (last 60):" >&2
    grep -E '^[EW] |\[Job [0-9]+\] ' "$root/app.log" | grep -v '^D ' | tail -n 60 >&2
  fi
  [ -z "$root" ] || rm -rf "$root"
  # The servers' local socket, which PAPPL leaves behind, when it is this run's.
  [ -z "$own_socket" ] || rm -f "$own_socket"
  exit "$status"
}
trap cleanup EXIT
trap 'exit 1' INT TERM

ensure_packages cmake ninja-build g++ pkg-config libcups2-dev libpappl-dev libpoppler-cpp-dev libpam0g-dev cups-ipp-utils dbus \
  libqpdf-dev qpdf libjpeg-dev libpng-dev zlib1g-dev googletest libgtest-dev img2pdf python3-pil

jobs="${ZEL_JOBS:-2}"
build=build/release
[ -f "$build/build.ninja" ] || cmake --preset release >/dev/null
cmake --build "$build" -j "$jobs" --target zel-printer-app zel_make_raster zel_check_raster zel_pdf_tests zel_placement_tests
# ZEL_PRINTER_APP: another build of the app to run between the same peers
# and checks, e.g. the arm64 one under qemu-aarch64 (a program or a script
# that execs it; the arm stage passes scripts/lib/printer-app-arm64.sh).
app="${ZEL_PRINTER_APP:-$PWD/$build/tools/printer-app/zel-printer-app}"
make_raster="$PWD/$build/tests/cups/zel_make_raster"
check_raster="$PWD/$build/tests/cups/zel_check_raster"
pdf_tests="$PWD/$build/tests/pdf/zel_pdf_tests"
top=$PWD

root=$(mktemp -d /tmp/zel-printer.XXXXXX)
mkdir -p "$root"/{received,spool,work,suite}
work=$root/work

# A free port on the loopback address: nothing answers on it.
listening() { (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null; }
port_is_free() { ! listening "$1"; }
free_port() {
  local port
  for _ in $(seq 1 50); do
    port=$((20000 + (RANDOM % 20000)))
    port_is_free "$port" && { echo "$port"; return 0; }
  done
  return 1
}

# wait_for SECONDS COMMAND...: runs COMMAND every 0.1 s until it succeeds.
wait_for() {
  local tenths=$(($1 * 10))
  shift
  for _ in $(seq 1 "$tenths"); do
    "$@" >/dev/null 2>&1 && return 0
    sleep 0.1
  done
  return 1
}

# The real printer: ippeveprinter, which needs a D-Bus.
dbus-daemon --session --nofork --address="unix:path=$root/bus" >"$root/dbus.log" 2>&1 &
pids+=($!)
export DBUS_SYSTEM_BUS_ADDRESS="unix:path=$root/bus" DBUS_SESSION_BUS_ADDRESS="unix:path=$root/bus"
wait_for 10 test -S "$root/bus" || { echo "stage-printer: dbus-daemon did not start" >&2; exit 1; }
up_port=$(free_port)
(cd "$root" && exec ippeveprinter -n localhost -p "$up_port" -s 10,10 -c /bin/true -r off -k -d "$root/received" \
  -f image/pwg-raster,image/jpeg,application/pdf "zel test printer" >"$root/printer.log" 2>&1) &
pids+=($!)
upstream="ipp://127.0.0.1:$up_port/ipp/print"
answers() { ipptool -T 2 "$1" /usr/share/cups/ipptool/get-printer-attributes.test; }
wait_for 15 answers "$upstream" || { cat "$root/printer.log" >&2; echo "stage-printer: ippeveprinter did not start" >&2; exit 1; }
echo "ippeveprinter listens on localhost:$up_port"

# The app. Its client sub-commands modify and shutdown reach the server
# through the local socket whatever -u says (PAPPL 1.3), so no other server
# may hold that socket.
socket=/run/zel-printer-app.sock
[ "$(id -u)" -eq 0 ] || socket=${TMPDIR:-/tmp}/zel-printer-app$(id -u).sock
if /usr/bin/python3 -c 'import socket, sys; s = socket.socket(socket.AF_UNIX); s.connect(sys.argv[1])' "$socket" 2>/dev/null; then
  echo "stage-printer: another zel-printer-app server answers on $socket: stop it first" >&2
  exit 1
fi
[ -e "$socket" ] || own_socket=$socket
# The server through its local socket, as an administrator (root) sees it.
socket_server="ipp://$(sed 's|/|%2F|g' <<<"$socket")"
port=$(free_port)
# The PAM service the access checks install for this run (access.sh).
pam_service=zel-printer-app-stage$$
start_app() {
  "$app" server -o server-port="$port" -o listen-hostname=127.0.0.1 -o spool-directory="$root/spool" \
    -o log-file="$root/app.log" -o log-level=debug -o state-file="$root/app.state" \
    -o server-options=no-tls -o auth-service="$pam_service" -o cups-job-options=yes >>"$root/app.out" 2>&1 &
  app_pid=$!
  pids+=("$app_pid")
  # Waited for by its port: a client sub-command that finds no server starts
  # a server of its own.
  wait_for 15 listening "$port" ||
    { cat "$root/app.out" >&2; echo "stage-printer: zel-printer-app did not start" >&2; return 1; }
  echo "zel-printer-app (pid $app_pid) listens on 127.0.0.1:$port"
}
start_app
server="ipp://127.0.0.1:$port"
printer="$server/ipp/print/real"
# Adding a printer is for administrators: through the local socket, as root.
"$app" add -d real -m zel_ipp -v "$upstream"
# A printer nobody answers for: the port was free a moment ago.
dead_port=$(free_port)
"$app" add -d gone -m zel_ipp -v "ipp://127.0.0.1:$dead_port/ipp/print"

failures=0
PRINTER=""
ok() { echo "ok: $1"; }
failed() {
  echo "FAILED: $1" >&2
  failures=$((failures + 1))
}

# The state of a job: job-state.test with -d job=ID.
cat >"$work/job-state.test" <<'EOF'
{
  NAME "Get-Job-Attributes"
  OPERATION Get-Job-Attributes
  GROUP operation-attributes-tag
  ATTR charset attributes-charset utf-8
  ATTR language attributes-natural-language en
  ATTR uri printer-uri $uri
  ATTR integer job-id $job
  STATUS successful-ok
  DISPLAY job-state
  DISPLAY job-state-message
}
EOF

# wait_job URI ID NAME: waits (at most two minutes) until job ID has ended;
# sets job_state and job_message.
wait_job() {
  local uri=$1 id=$2 name=$3 out
  job_state=""
  job_message=""
  for _ in $(seq 1 600); do
    out=$(ipptool -t -T 10 -d job="$id" "$uri" "$work/job-state.test" 2>&1 || true)
    job_state=$(sed -n 's/^ *job-state (enum) = //p' <<<"$out" | tail -n 1)
    job_message=$(sed -n 's/^ *job-state-message (textWithoutLanguage) = //p' <<<"$out" | tail -n 1)
    case $job_state in completed | aborted | canceled) break ;; esac
    sleep 0.2
  done
  echo "  job $name: ${job_state:-no state} (${job_message:-no message})"
}

# print_job NAME FORMAT FILE [ATTRIBUTE...]: prints FILE as job NAME on the
# printer "real" (or $PRINTER) and waits until the job has ended; ATTRIBUTE
# is "syntax name value" of a job attribute. Leaves ipptool's output in
# $work/NAME.out, the job's state in job_state and its message in job_message.
print_job() {
  local name=$1 format=$2 file=$3 target=${PRINTER:-$printer} id
  shift 3
  {
    echo "{"
    echo "  NAME \"Print-Job $name\""
    echo "  OPERATION Print-Job"
    echo "  GROUP operation-attributes-tag"
    echo "  ATTR charset attributes-charset utf-8"
    echo "  ATTR language attributes-natural-language en"
    echo "  ATTR uri printer-uri \$uri"
    echo "  ATTR name requesting-user-name zel-test"
    echo "  ATTR name job-name $name"
    echo "  ATTR mimeMediaType document-format $format"
    echo "  GROUP job-attributes-tag"
    local attribute
    for attribute in "$@"; do echo "  ATTR $attribute"; done
    echo "  FILE $file"
    echo "  STATUS successful-ok"
    echo "  EXPECT job-id"
    echo "  DISPLAY job-id"
    echo "}"
  } >"$work/$name.test"
  ipptool -t -T "${IPP_TIMEOUT:-60}" "$target" "$work/$name.test" >"$work/$name.out" 2>&1 || true
  id=$(sed -n 's/^ *job-id (integer) = //p' "$work/$name.out" | head -n 1)
  if [ -z "$id" ]; then
    job_state=""
    job_message=""
    echo "  job $name: not accepted"
    return 0
  fi
  wait_job "$target" "$id" "$name"
}

# received NAME: the file the printer kept for job NAME (empty when none).
received() { find "$root/received" -name "*-$1.*" ! -name "*.prn" | head -n 1; }

# expect_job NAME STATE: the job ended in STATE.
expect_job() {
  if [ "$job_state" = "$2" ]; then
    ok "job $1 $2"
  else
    cat "$work/$1.out" >&2
    failed "job $1 ended ${job_state:-without a state}, not $2"
  fi
}

# expect_nothing NAME: the printer received nothing of job NAME.
expect_nothing() {
  if [ -z "$(received "$1")" ]; then ok "nothing of job $1 reached the printer"; else failed "the printer received job $1"; fi
}

# check_pages WHAT SENT NAME RULE: the raster the printer kept for job NAME
# against the raster SENT, with zel_check_raster's RULE.
check_pages() {
  local what=$1 sent=$2 got
  got=$(received "$3")
  if [ -n "$got" ] && "$check_raster" "$sent" "$got" "$4" | sed 's/^/  /'; then
    ok "$what"
  else
    failed "$what"
  fi
}

# One Print-Job at 300 dpi, with -d name=..., -d format=... and -f FILE.
cat >"$work/queued.test" <<'EOF'
{
  NAME "Print-Job queued"
  OPERATION Print-Job
  GROUP operation-attributes-tag
  ATTR charset attributes-charset utf-8
  ATTR language attributes-natural-language en
  ATTR uri printer-uri $uri
  ATTR name requesting-user-name zel-test
  ATTR name job-name $name
  ATTR mimeMediaType document-format $format
  GROUP job-attributes-tag
  ATTR resolution printer-resolution 300dpi
  FILE $filename
  STATUS successful-ok
  DISPLAY job-id
}
EOF

echo "== 0: what each printer advertises"
# attribute URI NAME: the values of printer attribute NAME at URI, asked for
# by name (PAPPL 1.3 leaves the vendor attributes out of "all").
cat >"$work/attribute.test" <<'EOF'
{
  NAME "Get-Printer-Attributes $name"
  OPERATION Get-Printer-Attributes
  GROUP operation-attributes-tag
  ATTR charset attributes-charset utf-8
  ATTR language attributes-natural-language en
  ATTR uri printer-uri $uri
  ATTR keyword requested-attributes $name
  STATUS successful-ok
}
EOF
attribute() {
  ipptool -tv -d name="$2" "$1" "$work/attribute.test" 2>/dev/null | sed -n "s/^ *$2 ([^)]*) = //p" | head -n 1
}
# One table: printer, attribute, expected values ("upstream": the real printer's own).
advertised_cases=(
  "real|media-supported|upstream"
  "real|pwg-raster-document-resolution-supported|upstream"
  "gone|media-supported|iso_a4_210x297mm,na_letter_8.5x11in"
  "gone|pwg-raster-document-resolution-supported|300dpi,600dpi"
  "gone|pwg-raster-document-type-supported|sgray_8,srgb_8"
  "real|zel-enhance-supported|on,off"
  "real|zel-enhance-default|on"
)
for entry in "${advertised_cases[@]}"; do
  IFS='|' read -r queue name expected <<<"$entry"
  [ "$expected" != upstream ] || expected=$(attribute "$upstream" "$name")
  got=$(attribute "$server/ipp/print/$queue" "$name")
  if [ -n "$expected" ] && [ "$got" = "$expected" ]; then
    ok "$queue advertises $name = $got"
  else
    failed "$queue advertises $name = ${got:-nothing}, not ${expected:-what the real printer says}"
  fi
done

. tests/printer-app/attributes.sh  # 0b: supplies page, mandatory attributes, size limits
echo "== 1, 2: a PWG raster, enhanced and with zel-enhance=off"
"$make_raster" --pwg "$work/pages.pwg" srgb:850x1100 sw:620x410
# Job 9 goes first, in the background: its printer is tried for 15 seconds.
sed -e "s/job-name \$name/job-name gone/" -e "s/document-format \$format/document-format image\/pwg-raster/" \
  "$work/queued.test" >"$work/gone.test"
ipptool -t -T 60 -f "$work/pages.pwg" "$server/ipp/print/gone" "$work/gone.test" >"$work/gone.out" 2>&1 &
gone_pid=$!
pids+=("$gone_pid")
print_job raster image/pwg-raster "$work/pages.pwg"
expect_job raster completed
check_pages "the sRGB and sGray pages enhanced as the library does" "$work/pages.pwg" raster enhanced
print_job raster-off image/pwg-raster "$work/pages.pwg" "keyword zel-enhance off"
expect_job raster-off completed
check_pages "zel-enhance=off: the pages as sent" "$work/pages.pwg" raster-off unchanged

echo "== 2b: an Apple raster (image/urf), enhanced and with zel-enhance=off"
# The printer receives PWG raster whatever the client sent: the enhanced job's
# pages are compared with the pages of the same job sent with zel-enhance=off.
"$make_raster" --urf "$work/pages.urf" srgb:850x1100 sw:620x410
print_job urf-off image/urf "$work/pages.urf" "keyword zel-enhance off"
expect_job urf-off completed
print_job urf image/urf "$work/pages.urf"
expect_job urf completed
if [ -n "$(received urf-off)" ]; then
  check_pages "the Apple raster's pages enhanced as the library does" "$(received urf-off)" urf enhanced
else
  failed "the printer received nothing of the Apple raster sent with zel-enhance=off"
fi

echo "== 3: JPEG and PNG photos placed on the page"
# One table: job name, file, format, job attributes.
# At 300 dpi, where the pages are a quarter of the default 600 dpi's.
photo_cases=(
  "jpeg|samples/retina.jpg|image/jpeg|"
  "jpeg-gray|samples/retina.jpg|image/jpeg|keyword print-color-mode monochrome"
  "jpeg-fit|samples/retina.jpg|image/jpeg|keyword print-scaling fit"
  "png|samples/coffee.png|image/png|"
  "png-fill|samples/coffee.png|image/png|keyword print-scaling fill"
)
for entry in "${photo_cases[@]}"; do
  IFS='|' read -r name file format attribute <<<"$entry"
  set -- "resolution printer-resolution 300dpi" ${attribute:+"$attribute"}
  print_job "$name-off" "$format" "$top/$file" "keyword zel-enhance off" "$@"
  expect_job "$name-off" completed
  print_job "$name" "$format" "$top/$file" "$@"
  expect_job "$name" completed
  off=$(received "$name-off")
  if [ -n "$off" ]; then
    check_pages "$name: the page enhanced as the library enhances the page printed without it" "$off" "$name" enhanced
  else
    failed "$name: the printer received nothing with zel-enhance=off"
  fi
done

echo "== 4: a PDF"
kinds="$top/tests/pdf/fixtures/kinds.pdf"
print_job pdf application/pdf "$kinds"
expect_job pdf completed
print_job pdf-off application/pdf "$kinds" "keyword zel-enhance off"
expect_job pdf-off completed
if [ -n "$(received pdf-off)" ] && cmp -s "$kinds" "$(received pdf-off)"; then
  ok "zel-enhance=off: the PDF arrives byte for byte as sent"
else
  failed "zel-enhance=off: the PDF that arrived differs from the one sent"
fi
kinds_rules='*/SMask=same */ImRGB=enhanced */ImGray=enhanced */ImCalRGB=enhanced */ImCalGray=enhanced
  */ImICC3=enhanced */ImICC1=enhanced */ImSoft=enhanced */ImJPEG=enhanced */ImJPEG85=enhanced
  */ImJPEGGray=enhanced */ImPredictor=enhanced */ImLZW=enhanced *=same'
# shellcheck disable=SC2086  # the rules are separate words
if [ -n "$(received pdf)" ] && ZEL_PDF_CHECK="$kinds $(received pdf) $kinds_rules" "$pdf_tests" \
    --gtest_also_run_disabled_tests --gtest_filter='ZelPdfCheck.*' --gtest_brief=1 >"$work/pdf-check.log" 2>&1; then
  ok "the PDF's photographs enhanced as the library does, every other object as sent"
else
  tail -n 20 "$work/pdf-check.log" >&2 || true
  failed "the PDF that arrived is not the one zel-pdf's core makes"
fi

echo "== 5: the printer's default set to off"
# Through the server's local socket: PAPPL 1.3's modify puts printer-uri in
# the wrong group of its request when given -u, and the server refuses it.
"$app" modify -d real -o zel-enhance=off
print_job default-off image/pwg-raster "$work/pages.pwg"
expect_job default-off completed
check_pages "a job without zel-enhance follows the printer's default, off" "$work/pages.pwg" default-off unchanged
print_job default-off-on image/pwg-raster "$work/pages.pwg" "keyword zel-enhance on"
check_pages "zel-enhance=on in the job overrides the printer's default" "$work/pages.pwg" default-off-on enhanced
"$app" modify -d real -o zel-enhance=on

echo "== 6: bad jobs"
head -c 150000 "$work/pages.pwg" >"$work/cut.pwg"
head -c 20000 "$top/samples/retina.jpg" >"$work/cut.jpg"
head -c 30000 "$top/samples/coffee.png" >"$work/cut.png"
echo "this is not a PDF" >"$work/not.pdf"
# A PNG whose header declares 100000 x 100000 pixels, with a few bytes of data.
/usr/bin/python3 - "$work/huge.png" <<'EOF'
import struct, sys, zlib
def chunk(kind, data):
    return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data) & 0xffffffff)
with open(sys.argv[1], "wb") as out:
    out.write(b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", 100000, 100000, 8, 2, 0, 0, 0))
              + chunk(b"IDAT", zlib.compress(b"\0" * 1000)) + chunk(b"IEND", b""))
EOF
# One table: job name, format, file, words the job's message must hold.
bad_cases=(
  "cut-raster|image/pwg-raster|$work/cut.pwg|ends after"
  "cut-jpeg|image/jpeg|$work/cut.jpg|not printed"
  "cut-png|image/png|$work/cut.png|not printed"
  "not-pdf|application/pdf|$work/not.pdf|not printed"
  "huge-png|image/png|$work/huge.png|not printed"
)
for entry in "${bad_cases[@]}"; do
  IFS='|' read -r name format file words <<<"$entry"
  if [ "$format" = image/pwg-raster ]; then
    # A raster is processed while it arrives: the server waits for the rest
    # of the page until the client gives up and closes the connection (after
    # 5 s here), and the request ends without an answer; the job is found by
    # its line in the log.
    IPP_TIMEOUT=5 print_job "$name" "$format" "$file"
  else
    print_job "$name" "$format" "$file"
  fi
  if [ -z "$job_state" ] && [ "$format" = image/pwg-raster ]; then
    id=$(sed -n 's/.*\[Job \([0-9]*\)\] Page [0-9]* ends after.*/\1/p' "$root/app.log" | tail -n 1)
    [ -z "$id" ] || wait_job "$printer" "$id" "$name"
  fi
  expect_job "$name" aborted
  if grep -qF "$words" <<<"$job_message"; then ok "job $name says why: $job_message"; else failed "job $name: no message with \"$words\""; fi
  expect_nothing "$name"
done
. tests/printer-app/turned-pictures.sh  # 6b: a picture too long to turn
print_job after-bad image/pwg-raster "$work/pages.pwg"
expect_job after-bad completed

echo "== 7: a job cancelled while it is being enhanced"
"$make_raster" --pwg "$work/big.pwg" srgb:4960x7016 srgb:4960x7016 srgb:4960x7016
cat >"$work/cancel.test" <<'EOF'
{
  NAME "Print-Job cancelled"
  OPERATION Print-Job
  GROUP operation-attributes-tag
  ATTR charset attributes-charset utf-8
  ATTR language attributes-natural-language en
  ATTR uri printer-uri $uri
  ATTR name requesting-user-name zel-test
  ATTR name job-name cancelled
  ATTR mimeMediaType document-format image/pwg-raster
  FILE $filename
  STATUS successful-ok
}
EOF
ipptool -t -T 60 -f "$work/big.pwg" "$printer" "$work/cancel.test" >"$work/cancelled.out" 2>&1 &
submit_pid=$!
pids+=("$submit_pid")
# Cancel as soon as the first page is being enhanced.
if wait_for 60 grep -q "\[Job [0-9]*\] Page 1 raster data is 4960x7016" "$root/app.log"; then
  job=$(grep -o "\[Job [0-9]*\] Page 1 raster data is 4960x7016" "$root/app.log" | tail -n 1 | sed 's/\[Job \([0-9]*\)\].*/\1/')
  "$app" cancel -d real -j "$job" || true
fi
wait "$submit_pid" 2>/dev/null || true
sleep 0.5
if grep -qE "\[Job ${job:-x}\] Canceled" "$root/app.log"; then ok "job cancelled midway ended cancelled"; else failed "the cancelled job did not end cancelled"; fi
expect_nothing cancelled

echo "== 8: four jobs queued at once"
# JPEG and PNG jobs are spooled and queued: four arrive at once and each must
# arrive whole, the same bytes as the same photo printed alone above.
queued_cases=("queued1|png|image/png|samples/coffee.png" "queued2|jpeg|image/jpeg|samples/retina.jpg"
  "queued3|png|image/png|samples/coffee.png" "queued4|jpeg|image/jpeg|samples/retina.jpg")
submitters=()
for entry in "${queued_cases[@]}"; do
  IFS='|' read -r name alone format file <<<"$entry"
  ipptool -t -T 60 -d name="$name" -d format="$format" -f "$top/$file" "$printer" "$work/queued.test" \
    >"$work/$name.out" 2>&1 &
  submitters+=($!)
  pids+=($!)
done
for pid in "${submitters[@]}"; do wait "$pid" || true; done
for entry in "${queued_cases[@]}"; do
  IFS='|' read -r name alone format file <<<"$entry"
  id=$(sed -n 's/^ *job-id (integer) = //p' "$work/$name.out" | head -n 1)
  if [ -z "$id" ]; then
    failed "queued job $name was not accepted"
    continue
  fi
  wait_job "$printer" "$id" "$name"
  if [ "$job_state" = completed ] && [ -n "$(received "$name")" ] && cmp -s "$(received "$alone")" "$(received "$name")"; then
    ok "queued job $name arrived whole: the bytes of the $alone job printed alone"
  else
    failed "queued job $name did not arrive whole"
  fi
done

echo "== 9: a printer that does not answer"
wait "$gone_pid" || true
gone_id=$(sed -n 's/^ *job-id (integer) = //p' "$work/gone.out" | head -n 1)
[ -z "$gone_id" ] || wait_job "$server/ipp/print/gone" "$gone_id" gone
expect_job gone aborted
if grep -qF "Not delivered" <<<"$job_message"; then ok "the job says it was not delivered: $job_message"; else failed "job gone: no \"Not delivered\" message"; fi
# A printer that never said it takes PDF gets the pages drawn; they are not delivered either.
PRINTER="$server/ipp/print/gone"
print_job gone-pdf application/pdf "$kinds"
PRINTER=""
expect_job gone-pdf aborted
if grep -qF "Not delivered" <<<"$job_message"; then ok "job gone-pdf says why: $job_message"; else failed "job gone-pdf: no \"Not delivered\" message"; fi

. tests/printer-app/pdf-render.sh
. tests/printer-app/access.sh

# Every job has ended: none is left pending or processing on any printer
# (asked through the local socket: an anonymous client sees its own jobs only).
for queue in real gone nopdf urfonly; do
  active=$(ipptool -tv "$socket_server/ipp/print/$queue" /usr/share/cups/ipptool/get-jobs.test 2>&1 |
    sed -n 's/^ *job-id (integer) = //p' | tr '\n' ' ')
  if [ -z "$active" ]; then ok "no job left active on $queue"; else failed "jobs left active on $queue: $active"; fi
done
echo "== 10: ipptool's IPP Everywhere suite"
# The suite and the files it includes, with every sample document it names
# (ipptool stops reading a file at the first FILE it cannot open). Samples
# in the raster types and resolutions the printer supports are pages of their
# full size; the others are never sent to this printer (the suite skips
# them) and are small pages of their kind.
suite=$root/suite
cp /usr/share/cups/ipptool/{ipp-everywhere,ipp-2.0,ipp-1.1}.test "$suite/"
cp samples/retina.jpg "$suite/color.jpg"
/usr/bin/python3 -c 'import sys; from PIL import Image; Image.open(sys.argv[1]).convert("L").save(sys.argv[2], quality=90)' \
  samples/retina.jpg "$suite/gray.jpg"
img2pdf --pagesize A4 -o "$suite/document-a4.pdf" samples/retina.jpg samples/retina.jpg
img2pdf --pagesize Letter -o "$suite/document-letter.pdf" samples/retina.jpg samples/retina.jpg
for paper in a4:595:842 letter:612:792; do
  IFS=: read -r size width height <<<"$paper"
  printf '%%!PS-Adobe-3.0\n%%%%BoundingBox: 0 0 %s %s\n%%%%Pages: 1\n%%%%EndComments\n%%%%Page: 1 1\n/Helvetica findfont 24 scalefont setfont 72 %s moveto (zel test page) show\n72 72 moveto 200 200 rlineto stroke\nshowpage\n%%%%EOF\n' \
    "$width" "$height" $((height - 100)) >"$suite/document-$size.ps"
done
attributes=$(ipptool -tv "$printer" /usr/share/cups/ipptool/get-printer-attributes.test 2>/dev/null)
grep -ho 'pwg-raster-samples-[0-9]*dpi/[a-z0-9-]*/[^ ]*\.pwg' "$suite"/*.test | sort -u | while read -r sample; do
  dpi=$(sed 's/.*samples-\([0-9]*\)dpi.*/\1/' <<<"$sample")
  type=$(cut -d/ -f2 <<<"$sample")
  case $type in black-1) kind=k1 ;; cmyk-8) kind=cmyk ;; sgray-8) kind=sw ;; srgb-8) kind=srgb ;; srgb-16) kind=srgb16 ;; esac
  case $(basename "$sample") in
    *4x6*) pages="$((4 * dpi))x$((6 * dpi))" ;;
    *a4*) pages="$((dpi * 8268 / 1000))x$((dpi * 11693 / 1000))" ;;
    *) pages="$((dpi * 17 / 2))x$((11 * dpi))" ;;
  esac
  count=1
  case $(basename "$sample") in document-*) count=2 ;; esac
  if ! grep -q "pwg-raster-document-resolution-supported.*\b${dpi}dpi" <<<"$attributes" ||
      ! grep -q "pwg-raster-document-type-supported.*\b${type/-/_}\b" <<<"$attributes"; then
    pages=16x16
    count=1
  fi
  mkdir -p "$suite/$(dirname "$sample")"
  args=()
  for _ in $(seq 1 "$count"); do args+=("$kind:$pages"); done
  "$make_raster" --pwg --zeros "$suite/$sample" "${args[@]}"
done
if (cd "$suite" && ipptool -t -T 60 -f color.jpg "$printer" ipp-everywhere.test) >"$work/suite.out" 2>&1; then
  ok "the IPP Everywhere suite passes ($(grep -c '\[PASS\]' "$work/suite.out") tests passed, $(grep -c '\[SKIP\]' "$work/suite.out") skipped)"
else
  grep -vE '\[(PASS|SKIP)\]$' "$work/suite.out" | head -n 60 >&2
  failed "the IPP Everywhere suite"
fi
if grep -q "cannot be read" "$work/suite.out"; then failed "the suite could not read a sample document"; fi
# The suite leaves a job of its own waiting (held); the server's shutdown
# waits for active jobs, so they are cancelled first.
cat >"$work/cancel-jobs.test" <<'EOF'
{
  NAME "Cancel-Jobs"
  OPERATION Cancel-Jobs
  GROUP operation-attributes-tag
  ATTR charset attributes-charset utf-8
  ATTR language attributes-natural-language en
  ATTR uri printer-uri $uri
  ATTR name requesting-user-name zel-test
  STATUS successful-ok
}
EOF
# Cancel-Jobs is for administrators: through the local socket, as root.
ipptool -t "$socket_server/ipp/print/real" "$work/cancel-jobs.test" >"$work/cancel-jobs.out" 2>&1 ||
  cat "$work/cancel-jobs.out" >&2

. tests/printer-app/web-ui.sh  # 13: the web pages in Chromium, the test page
. tests/printer-app/cups-queues.sh  # 12: photos from lp through a driverless CUPS queue
echo "== 11: memory and shutdown"
peak=$(sed -n 's/^VmHWM:[[:space:]]*\([0-9]*\) kB/\1/p' "/proc/$app_pid/status")
echo "  the server's peak resident memory: $((peak / 1024)) MiB"
if [ "$peak" -lt $((300 * 1024)) ]; then ok "peak memory within 300 MiB"; else failed "peak memory $((peak / 1024)) MiB is above 300 MiB"; fi
# A default that differs from the driver's, for the state file to keep.
"$app" modify -d real -o zel-enhance=off
"$app" shutdown
# Ended: gone, or a zombie waiting for this script to collect it.
exited() { ! kill -0 "$1" 2>/dev/null || grep -q '^State:[[:space:]]*Z' "/proc/$1/status" 2>/dev/null; }
if wait_for 10 exited "$app_pid"; then
  ok "shutdown stopped the server within ten seconds"
else
  grep -v '^D ' "$root/app.log" | tail -n 15 >&2
  failed "the server did not stop within ten seconds"
fi
if grep -q 'name="real"' "$root/app.state" && grep -q 'zel-enhance-default off' "$root/app.state"; then
  ok "the state file keeps the printer and its default"
else
  failed "the state file lacks the printer or its zel-enhance default"
fi

# ZEL_PRINTER_MEASURE=1: the figures of docs/printer-app.md (a measurement,
# not a check). For each setting of zel-enhance a fresh server prints the
# same jobs, and its peak resident memory is read before it stops: a PWG raster of two A4 pages at
# 600 dpi, then samples/retina.jpg filling an A4 page at 600 dpi five times.
measure() {
  local setting=$1 mport pid peak
  mport=$(free_port)
  "$app" server -o server-port="$mport" \
    -o listen-hostname=127.0.0.1 -o spool-directory="$root/spool" -o log-file="$root/measure-$setting.log" \
    -o log-level=info -o state-file="$root/measure-$setting.state" -o server-options=no-tls &
  pid=$!
  pids+=("$pid")
  wait_for 15 listening "$mport"
  "$app" add -d m -m zel_ipp -v "$upstream"  # through the local socket, as root
  local start end
  start=$(date +%s.%N)
  PRINTER="ipp://127.0.0.1:$mport/ipp/print/m"
  print_job "measure-$setting-raster" image/pwg-raster "$work/a4.pwg" \
    "keyword zel-enhance $setting"
  end=$(date +%s.%N)
  echo "  raster job, 2 pages: $(awk "BEGIN { printf \"%.2f\", $end - $start }") s from submission to completion"
  for n in 1 2 3 4 5; do
    start=$(date +%s.%N)
    print_job "measure-$setting-photo$n" image/jpeg \
      "$top/samples/retina.jpg" "keyword zel-enhance $setting" "keyword print-scaling fill"
    end=$(date +%s.%N)
    echo "  photo job: $(awk "BEGIN { printf \"%.2f\", $end - $start }") s from submission to completion"
  done
  PRINTER=""
  peak=$(sed -n 's/^VmHWM:[[:space:]]*//p' "/proc/$pid/status")
  "$app" shutdown
  wait "$pid" || true
  grep -E "Page [0-9]+ \(4960x70[0-9]*\) (enhanced|sent unchanged) in" "$root/measure-$setting.log" | sed 's/^.*\] /  /'
  echo "  the server's peak resident memory (VmHWM): $peak"
}
if [ -n "${ZEL_PRINTER_MEASURE:-}" ]; then
  echo "== measurements ($(grep -m1 'model name' /proc/cpuinfo | sed 's/.*: //'); the checks took $SECONDS s)"
  "$make_raster" --pwg "$work/a4.pwg" srgb:4960x7016 srgb:4960x7016
  for setting in off on; do
    echo "-- zel-enhance=$setting"
    measure "$setting"
  done
  . tests/printer-app/pdf-measure.sh
fi

stop_all
if pgrep -f "$root" >/dev/null; then
  failed "processes started by the test are still running"
fi
if [ "$failures" -ne 0 ]; then
  echo "stage-printer: $failures check(s) failed" >&2
  exit 1
fi
echo "stage-printer: all checks passed"
