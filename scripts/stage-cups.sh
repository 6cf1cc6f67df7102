#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Runs the zel-raster filter in a real print server: a private cupsd on
# 127.0.0.1 with its own configuration, spool, cache, state and log folders
# in a temporary folder, and two queues whose device is a file:
#   zel    the test printer of tests/cups/raster-printer.ppd with the
#          *cupsPreFilter line of tools/cups/zel-raster.ppd: zel-raster runs
#          ahead of the printer's own filter;
#   plain  the same printer without zel-raster, to capture the raster that
#          the system's filters make from a photo.
# Jobs, each checked against the library's result on the same pages:
#   1. a raster of a colour page, a gray page and a 16-bit page (enhanced,
#      enhanced, unchanged);
#   2. the same raster with -o zel-enhance=off (every page unchanged);
#   3. samples/retina.jpg, which imagetoraster turns into raster on the way;
#      its pages are compared with the raster the plain queue prints;
#   4. the same photo with -o ColorModel=Gray: a gray raster on the way;
#   5. a raster cut short: the job fails with zel-raster's ERROR: message;
#   6. a raster with -o zel-max-memory=9M: the page whose enhancement does
#      not fit that budget is copied unchanged with an INFO: line;
#   7. the same with -o zel-max-memory=1G, above the queue's budget of
#      48 MiB (SetEnv ZEL_RASTER_MAX_MEMORY in cups-files.conf): a WARNING: line,
#      and every page enhanced.
# Two more queues take PDF, as IPP Everywhere printers do (tools/pdf/zel-pdf.ppd):
#   zelpdf    zel-pdf runs after pdftopdf (*cupsPreFilter), ahead of gziptoany,
#             which hands the PDF to the device as it is;
#   plainpdf  the same queue without zel-pdf.
# PDF jobs, each printed on both queues and the two PDFs the device received
# compared image by image (zel_pdf_tests' check of two files): the
# photographs of the zel queue's PDF must be the library's result on those of
# the plain queue's, and every other object the same:
#   8. tests/pdf/fixtures/kinds.pdf, every kind of image enhanced or left;
#   9. a Cairo PDF (text, a photo, a photo with a soft mask, a JPEG);
#  10. kinds.pdf with -o zel-enhance=off: the PDFs alike, images included.
# (A job that the filter cannot read passes through unchanged: tested without
# the server, in tests/pdf, since pdftopdf stops such jobs before it.)
# ZEL_CUPS_TIME_PDF=FILE.pdf also prints FILE three times on both PDF queues
# and says how long each job took.
# cupsd is stopped on every exit, failures included.
#
#   bash scripts/stage-cups.sh          (as root: cupsd starts its filters as lp)
#
# Build folder: build/release, the unit stage's (configured and built here
# when this stage runs first: only the filter and the two test programs).
set -euo pipefail
cd "$(dirname "$0")/.."
. scripts/lib/packages.sh

root=""
cupsd_pid=""
stop_cupsd() {
  if [ -n "$cupsd_pid" ] && kill -0 "$cupsd_pid" 2>/dev/null; then
    kill "$cupsd_pid" 2>/dev/null || true
    wait "$cupsd_pid" 2>/dev/null || true
  fi
  cupsd_pid=""
}
cleanup() {
  local status=$?
  stop_cupsd
  if [ "$status" -ne 0 ] && [ -f "$root/log/error_log" ]; then
    echo "---- cupsd error_log, the jobs' lines (last 80):" >&2
    grep '\[Job [0-9]*\]' "$root/log/error_log" | tail -n 80 >&2
    echo "---- cupsd error_log, errors and warnings:" >&2
    grep '^[EW] ' "$root/log/error_log" | tail -n 20 >&2
  fi
  [ -z "$root" ] || rm -rf "$root"
  exit "$status"
}
trap cleanup EXIT
trap 'exit 1' INT TERM

ensure_packages cmake ninja-build g++ libc6-dev libcups2-dev cups cups-client cups-filters
# zel-pdf, its checks and the programs that make its test PDFs.
ensure_packages pkg-config libqpdf-dev qpdf googletest libgtest-dev img2pdf python3-pil python3-cairo \
  python3-reportlab ghostscript

if [ "$(id -u)" -ne 0 ]; then
  echo "stage-cups: cupsd must be started as root (it runs its filters as lp)" >&2
  exit 1
fi

jobs="${ZEL_JOBS:-2}"
# The unit stage's build (preset release: tests, tools and the filter).
build=build/release
[ -f "$build/build.ninja" ] || cmake --preset release >/dev/null
cmake --build "$build" -j "$jobs" --target zel-raster zel_make_raster zel_check_raster zel-pdf-filter \
  zel_pdf_tests
filter="$PWD/$build/tools/cups/zel-raster"
make_raster="$PWD/$build/tests/cups/zel_make_raster"
check_raster="$PWD/$build/tests/cups/zel_check_raster"
pdf_filter="$PWD/$build/tools/pdf/filter/zel-pdf"
pdf_tests="$PWD/$build/tests/pdf/zel_pdf_tests"

# In /tmp, which the filters (user lp) can pass through to reach their programs.
root=$(mktemp -d /tmp/zel-cups.XXXXXX)

# The folders: the filters run as lp, which must reach the program folder,
# write the spool, cache and state folders (group lp) and the output folder.
chmod 755 "$root"
mkdir -p "$root"/{conf/ppd,spool/tmp,cache,state,log,out,bin/filter,bin/backend,work}
chown root:lp "$root"/spool "$root"/spool/tmp "$root"/cache "$root"/state "$root"/log
chmod 770 "$root"/spool "$root"/spool/tmp "$root"/cache "$root"/state "$root"/log
chown lp:lp "$root/out"

# A private ServerBin: the system's filters, backends and helpers by symbolic
# link, and a copy of the filter under test (the server wants filters owned by
# root and writable by nobody else, which a copy guarantees).
for entry in /usr/lib/cups/*; do
  [ "$(basename "$entry")" = filter ] || [ "$(basename "$entry")" = backend ] || ln -s "$entry" "$root/bin/"
done
ln -s /usr/lib/cups/filter/* "$root/bin/filter/"
ln -s /usr/lib/cups/backend/* "$root/bin/backend/"
install -m 755 -o root -g root "$filter" "$root/bin/filter/zel-raster"
install -m 755 -o root -g root "$pdf_filter" "$root/bin/filter/zel-pdf"
# The test printer's driver filter: it sends the raster to the device as it is.
cat >"$root/bin/filter/zel-test-printer" <<'EOF'
#!/bin/sh
# The driver of the test printer: the raster goes to the device as it is.
exec cat ${6:+"$6"}
EOF
chmod 755 "$root/bin/filter/zel-test-printer"

cat >"$root/conf/cups-files.conf" <<EOF
User lp
Group lp
SystemGroup root
FileDevice Yes
Sandboxing Relaxed
ServerRoot $root/conf
ServerBin $root/bin
RequestRoot $root/spool
TempDir $root/spool/tmp
CacheDir $root/cache
StateDir $root/state
ErrorLog $root/log/error_log
AccessLog $root/log/access_log
PageLog $root/log/page_log
Printcap $root/state/printcap
SetEnv ZEL_RASTER_MAX_MEMORY 48M
EOF

# A free port on the loopback address: nothing answers on it.
port_is_free() { ! (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null; }
start_cupsd() {
  local port
  for _ in 1 2 3 4 5; do
    port=$((20000 + (RANDOM % 20000)))
    port_is_free "$port" || continue
    cat >"$root/conf/cupsd.conf" <<EOF
Listen 127.0.0.1:$port
LogLevel debug
MaxLogSize 0
HostNameLookups Off
Browsing No
BrowseLocalProtocols none
WebInterface No
DefaultAuthType None
JobRetryLimit 0
PreserveJobFiles No
PreserveJobHistory Yes
<Location />
  Order allow,deny
  Allow 127.0.0.1
</Location>
<Policy default>
  <Limit All>
    Order deny,allow
  </Limit>
</Policy>
EOF
    /usr/sbin/cupsd -f -c "$root/conf/cupsd.conf" -s "$root/conf/cups-files.conf" \
      >"$root/log/cupsd.out" 2>&1 &
    cupsd_pid=$!
    export CUPS_SERVER="127.0.0.1:$port"
    for _ in $(seq 1 50); do
      kill -0 "$cupsd_pid" 2>/dev/null || break
      lpstat -r 2>/dev/null | grep 'is running' >/dev/null && {
        echo "cupsd (pid $cupsd_pid) listens on 127.0.0.1:$port"
        return 0
      }
      sleep 0.2
    done
    cat "$root/log/cupsd.out" >&2
    stop_cupsd
  done
  echo "stage-cups: cupsd did not start" >&2
  return 1
}
start_cupsd

# The queues: the test printer, with and without zel-raster ahead of it.
prefilter=$(grep '^\*cupsPreFilter:.*zel-raster' tools/cups/zel-raster.ppd)
{ cat tests/cups/raster-printer.ppd; echo "$prefilter"; } >"$root/work/zel.ppd"
lpadmin -p zel -E -v "file://$root/out/zel.ras" -P "$root/work/zel.ppd" 2>&1 | grep -v -i deprecat || true
lpadmin -p plain -E -v "file://$root/out/plain.ras" -P tests/cups/raster-printer.ppd 2>&1 | grep -v -i deprecat || true
# The PDF queues: zel-pdf after pdftopdf, and the same queue without it.
lpadmin -p zelpdf -E -v "file://$root/out/zelpdf.ras" -P tools/pdf/zel-pdf.ppd 2>&1 | grep -v -i deprecat || true
grep -v '^\*cupsPreFilter:' tools/pdf/zel-pdf.ppd >"$root/work/plain-pdf.ppd"
lpadmin -p plainpdf -E -v "file://$root/out/plainpdf.ras" -P "$root/work/plain-pdf.ppd" 2>&1 |
  grep -v -i deprecat || true
lpstat -v

# submit QUEUE LP-ARGS...: submits a job, prints its id.
submit() {
  local queue=$1
  shift
  lp -d "$queue" "$@" | sed -n 's/^request id is \([^ ]*\).*/\1/p'
}

# wait_job QUEUE ID: waits (at most two minutes) until the job has ended.
wait_job() {
  local queue=$1 id=$2
  [ -n "$id" ] || { echo "stage-cups: lp did not queue the job" >&2; return 1; }
  for _ in $(seq 1 240); do
    lpstat -W completed -o "$queue" | grep "^$id " >/dev/null && return 0
    sleep 0.5
  done
  echo "stage-cups: job $id did not end within two minutes" >&2
  lpstat -l -o "$queue" >&2 || true
  return 1
}

# print_job QUEUE OUTPUT LP-ARGS...: prints a job, waits until it has ended
# and copies what the device received to OUTPUT. Sets last_job to its id.
print_job() {
  local queue=$1 output=$2 id
  shift 2
  rm -f "$root/out/$queue.ras"
  id=$(submit "$queue" "$@")
  wait_job "$queue" "$id"
  last_job=$id
  # The error log says how each filter of the job ended.
  local job=${id##*-}
  if grep -E "\[Job $job\] .*(stopped with status|crashed|Job stopped)" "$root/log/error_log" >&2; then
    echo "stage-cups: a filter of job $id failed" >&2
    return 1
  fi
  # The filters the server ran and what zel-raster said about each page.
  grep -E "\[Job $job\] (Started filter|PID [0-9]+ .* exited|Page [0-9]+|zel-enhance)" "$root/log/error_log" |
    sed 's/^.*\] \[Job/  [Job/'
  cp "$root/out/$queue.ras" "$output"
}

work="$root/work"
failures=0
check() {
  local what=$1
  shift
  if "$check_raster" "$@"; then
    echo "ok: $what"
  else
    echo "FAILED: $what" >&2
    failures=$((failures + 1))
  fi
}

echo "== job 1: a raster of a colour page, a gray page and a 16-bit page"
"$make_raster" "$work/pages.ras" rgb:850x1100 w:620x410 rgb16:200x150
print_job zel "$work/pages-zel.ras" -o document-format=application/vnd.cups-raster "$work/pages.ras"
check "colour and gray pages enhanced, the 16-bit page unchanged" "$work/pages.ras" "$work/pages-zel.ras" enhanced

echo "== job 2: the same raster with -o zel-enhance=off"
print_job zel "$work/pages-off.ras" -o document-format=application/vnd.cups-raster -o zel-enhance=off \
  "$work/pages.ras"
check "zel-enhance=off: every page unchanged" "$work/pages.ras" "$work/pages-off.ras" unchanged

echo "== job 3: a JPEG photo, made into raster by the system's filters"
print_job plain "$work/photo-plain.ras" samples/retina.jpg
print_job zel "$work/photo-zel.ras" samples/retina.jpg
check "the photo's raster pages enhanced" "$work/photo-plain.ras" "$work/photo-zel.ras" enhanced

echo "== job 4: the JPEG photo printed in gray"
print_job plain "$work/gray-plain.ras" -o ColorModel=Gray samples/retina.jpg
print_job zel "$work/gray-zel.ras" -o ColorModel=Gray samples/retina.jpg
check "the photo's gray raster pages enhanced" "$work/gray-plain.ras" "$work/gray-zel.ras" enhanced
if grep -q "Started filter .*/zel-raster" "$root/log/error_log"; then
  echo "ok: the server ran zel-raster from the queue's PPD"
else
  echo "FAILED: the error log names no zel-raster run" >&2
  failures=$((failures + 1))
fi

echo "== job 5: a raster cut short"
"$make_raster" "$work/whole.ras" rgb:400x300
head -c 150000 "$work/whole.ras" >"$work/cut.ras"
id=$(submit zel -o document-format=application/vnd.cups-raster "$work/cut.ras")
job=${id##*-}
# The server stops a job whose filter fails and keeps it: wait for that, then
# cancel it.
for _ in $(seq 1 240); do
  grep "\[Job $job\] Job stopped due to filter errors" "$root/log/error_log" >/dev/null && break
  sleep 0.5
done
cancel "$id" || true
grep -E "\[Job $job\] (Page [0-9]+ ends after|PID [0-9]+ .*zel-raster)" "$root/log/error_log" | sed 's/^.*\] \[Job/  [Job/'
if grep -E "^E .*\[Job $job\] Page 1 ends after" "$root/log/error_log" >/dev/null &&
    grep -E "\[Job $job\] PID [0-9]+ .*zel-raster\) stopped with status 1" "$root/log/error_log" >/dev/null; then
  echo "ok: the cut raster fails with zel-raster's ERROR: message and exit status"
else
  echo "FAILED: no ERROR: message or failure status for the cut raster" >&2
  failures=$((failures + 1))
fi

# log_has LEVELS JOB-ID TEXT: the error log holds a line of the job at one of
# LEVELS (a bracket expression of E, W, I, D: the server logs a filter's
# INFO: lines at debug level) that contains TEXT (quotes written as \" and \').
log_has() {
  local level=$1 job=${2##*-} text=$3
  grep "^$level .*\[Job $job\] " "$root/log/error_log" | grep -F "$text" >/dev/null
}

echo "== job 6: a page over a job's memory budget (-o zel-max-memory=9M)"
"$make_raster" "$work/budget.ras" rgb:301x203 rgb:4000x300
print_job zel "$work/budget-9m.ras" -o document-format=application/vnd.cups-raster -o zel-max-memory=9M \
  "$work/budget.ras"
check "the page that fits enhanced, the one that does not copied" "$work/budget.ras" "$work/budget-9m.ras" \
  enhanced,unchanged
if log_has '[ID]' "$last_job" "Page 2 (4000x300, colour space 1, 8 bits per colour, 24 bits per pixel, chunky order) needs "; then
  echo "ok: the copied page has its INFO: line in the job's log"
else
  echo "FAILED: no INFO: line about the copied page" >&2
  failures=$((failures + 1))
fi

echo "== job 7: a job that asks for more than the queue's budget (-o zel-max-memory=1G)"
print_job zel "$work/budget-1g.ras" -o document-format=application/vnd.cups-raster -o zel-max-memory=1G \
  "$work/budget.ras"
check "both pages enhanced within the queue's 48 MiB" "$work/budget.ras" "$work/budget-1g.ras" enhanced
if log_has '[W]' "$last_job" "1G\\\" is above the queue\\'s budget of 48.0 MiB"; then
  echo "ok: the queue's budget from cups-files.conf holds, with a WARNING: line"
else
  echo "FAILED: no WARNING: line naming the queue's 48 MiB budget" >&2
  failures=$((failures + 1))
fi

# check_pdf WHAT PLAIN ZEL RULES...: the zel queue's PDF against the plain one's.
check_pdf() {
  local what=$1 plain=$2 zel=$3
  shift 3
  if ZEL_PDF_CHECK="$plain $zel $*" "$pdf_tests" --gtest_also_run_disabled_tests \
      --gtest_filter='ZelPdfCheck.*' --gtest_brief=1 >"$work/check.log" 2>&1; then
    echo "ok: $what"
  else
    tail -n 30 "$work/check.log" >&2
    echo "FAILED: $what" >&2
    failures=$((failures + 1))
  fi
}

# print_both NAME LP-ARGS...: prints a job on the plain and the zel PDF queue,
# into $work/NAME-plain.pdf and $work/NAME-zel.pdf, and says how long each took.
print_both() {
  local name=$1 queue start end
  shift
  for queue in plainpdf zelpdf; do
    start=$(date +%s.%N)
    print_job "$queue" "$work/$name-${queue%pdf}.pdf" "$@"
    end=$(date +%s.%N)
    echo "  $queue: $(awk "BEGIN { printf \"%.2f\", $end - $start }") s from submission to completion"
  done
}

kinds_rules='*/SMask=same */ImRGB=enhanced */ImGray=enhanced */ImCalRGB=enhanced */ImCalGray=enhanced
  */ImICC3=enhanced */ImICC1=enhanced */ImSoft=enhanced */ImJPEG=enhanced */ImJPEG85=enhanced
  */ImJPEGGray=enhanced */ImPredictor=enhanced */ImLZW=enhanced *=same'

echo "== job 8: a PDF with every kind of image, through pdftopdf and zel-pdf"
print_both kinds tests/pdf/fixtures/kinds.pdf
# shellcheck disable=SC2086  # the rules are separate words
check_pdf "the photographs enhanced as the library does, the rest as pdftopdf wrote it" \
  "$work/kinds-plain.pdf" "$work/kinds-zel.pdf" $kinds_rules
if log_has '[ID]' "$last_job" "zel-pdf enhanced 12 of 23 images"; then
  echo "ok: zel-pdf's INFO: line in the job's log"
else
  echo "FAILED: no INFO: line from zel-pdf" >&2
  failures=$((failures + 1))
fi

echo "== job 9: a PDF that Cairo wrote"
/usr/bin/python3 tests/pdf/make_external.py "$work/made" tests/pdf/fixtures >/dev/null
print_both cairo "$work/made/cairo.pdf"
check_pdf "Cairo's photographs enhanced, the soft mask and the rest unchanged" \
  "$work/cairo-plain.pdf" "$work/cairo-zel.pdf" '*/SMask=same' '*=enhanced'

echo "== job 10: -o zel-enhance=off"
print_job zelpdf "$work/kinds-off.pdf" -o zel-enhance=off tests/pdf/fixtures/kinds.pdf
check_pdf "zel-enhance=off: the job as the plain queue prints it" "$work/kinds-plain.pdf" "$work/kinds-off.pdf" '*=same'

# ZEL_CUPS_TIME_PDF=FILE.pdf: FILE printed three times on each PDF queue, for
# the job times of docs/cups.md (a measurement, not a check).
if [ -n "${ZEL_CUPS_TIME_PDF:-}" ]; then
  echo "== timing: $ZEL_CUPS_TIME_PDF on both PDF queues, three times"
  cp "$ZEL_CUPS_TIME_PDF" "$work/timed.pdf"
  chmod 644 "$work/timed.pdf"
  for round in 1 2 3; do
    print_both "timed$round" "$work/timed.pdf" | grep 's from submission'
  done
fi

stop_cupsd
if pgrep -f "$root" >/dev/null; then
  echo "FAILED: processes of the private server are still running" >&2
  failures=$((failures + 1))
fi
if [ "$failures" -ne 0 ]; then
  echo "stage-cups: $failures check(s) failed" >&2
  exit 1
fi
echo "stage-cups: all checks passed"
