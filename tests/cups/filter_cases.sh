#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# One case of the zel-raster filter tests, run without a print server.
#
#   filter_cases.sh CASE FILTER MAKE_RASTER CHECK_RASTER WORKDIR
#
# CASE names what is checked; each case makes its rasters with MAKE_RASTER,
# runs FILTER as the print server would (job-id user title copies options
# [file]) and judges the result with CHECK_RASTER or by the exit status and
# the messages on the standard error.
set -uo pipefail
case_name=$1 filter=$2 make=$3 check=$4 work=$5
rm -rf "$work"
mkdir -p "$work"
cd "$work" || exit 1

fail() {
  echo "FAIL: $*" >&2
  echo "--- filter messages:" >&2
  cat err.txt >&2 2>/dev/null
  exit 1
}

# run_filter OPTIONS [FILE]: runs the filter on FILE (the standard input when
# FILE is absent, from in.ras), output to out.ras, messages to err.txt, and
# leaves its exit status in $status.
run_filter() {
  if [ $# -ge 2 ]; then
    "$filter" 1 user title 1 "$1" "$2" >out.ras 2>err.txt
  else
    "$filter" 1 user title 1 "$1" <in.ras >out.ras 2>err.txt
  fi
  status=$?
}

# expect_failure: exit status 1 (not a crash) and an ERROR: line.
expect_failure() {
  [ "$status" -eq 1 ] || fail "exit status $status, expected 1"
  grep -q '^ERROR: ' err.txt || fail "no ERROR: line"
}

# Pages on both sides of the 1000-pixel limit, so that both the full-size and
# the reduced path are streamed.
colour_pages=(rgb:301x203 srgb:64x1 adobergb:1200x900 w:311x205 sw:700x1100)
other_pages=(rgb16:90x70 sw16:80x60 cmyk:70x50 k:65x40 k1:130x30 rgb-banded:50x40 rgb-planar:60x30)

case $case_name in
  enhances_rgb_and_gray)
    "$make" in.ras "${colour_pages[@]}" || exit 1
    run_filter "" in.ras
    [ "$status" -eq 0 ] || fail "exit status $status"
    "$check" in.ras out.ras enhanced || fail "pages differ from the library's result"
    ;;
  reads_plain_raster_from_stdin)
    # The uncompressed form of the raster, from the standard input; the
    # output is the compressed form and decodes to the library's result.
    "$make" --plain in.ras rgb:120x80 w:90x60 || exit 1
    run_filter "job-sheets=none"
    [ "$status" -eq 0 ] || fail "exit status $status"
    "$check" in.ras out.ras enhanced || fail "pages differ from the library's result"
    ;;
  copies_other_pages)
    "$make" in.ras rgb:100x80 "${other_pages[@]}" w:50x40 || exit 1
    run_filter "" in.ras
    [ "$status" -eq 0 ] || fail "exit status $status"
    "$check" in.ras out.ras enhanced || fail "pages differ"
    copied=$(grep -c '^INFO: Page .* copied unchanged' err.txt)
    [ "$copied" -eq 7 ] || fail "$copied INFO: lines for copied pages, expected 7"
    ;;
  off_option_copies_everything)
    "$make" in.ras "${colour_pages[@]}" rgb16:30x20 || exit 1
    for options in "zel-enhance=off" "copies=2 zel-enhance=Off" "zel-enhance=false"; do
      run_filter "$options" in.ras
      [ "$status" -eq 0 ] || fail "$options: exit status $status"
      "$check" in.ras out.ras unchanged || fail "$options: pages changed"
    done
    run_filter "zel-enhance=on" in.ras
    "$check" in.ras out.ras enhanced || fail "zel-enhance=on: pages not enhanced"
    ;;
  truncated_raster_fails)
    "$make" in.ras rgb:200x150 w:200x150 || exit 1
    "$make" one.ras rgb:200x150 || exit 1
    size=$(stat -c %s in.ras)
    first=$(stat -c %s one.ras)
    # Cut inside the first page, inside the second page, and inside the
    # second page's header.
    for cut in $((first / 2)) $(((first + size) / 2)) $((first + 100)); do
      head -c "$cut" in.ras >cut.ras
      run_filter "" cut.ras
      if [ "$cut" -eq $((first + 100)) ]; then
        # A header cut short reads as the end of the raster: the complete
        # first page is written and the filter succeeds.
        [ "$status" -eq 0 ] || fail "cut at $cut in a header: exit status $status"
        "$check" one.ras out.ras enhanced || fail "cut at $cut: first page wrong"
      else
        expect_failure
        grep -q '^ERROR: Page [12] ends after' err.txt || fail "cut at $cut: no message about the short page"
      fi
    done
    ;;
  bad_header_fails)
    # A good page, then a header whose fields contradict each other and no
    # rows: the job ends at that header with one ERROR: line, and the good
    # page is written. Each row: the fields changed in a copy of the good
    # page's header, and the fault the message names (empty where libcups
    # itself refuses the header and names the fault in its own words).
    bad_headers=(
      "bpl=193|"
      "bpl=0|"
      "height=0|"
      "bpp=0|"
      "bpl=195|195 bytes per line where 64 pixels of 24 bits make 192"
      "bpp=48|192 bytes per line where 64 pixels of 48 bits make 384"
      "width=0|a width of 0 and a height of 48 pixels"
      "width=4294967295|192 bytes per line where 4294967295 pixels of 24 bits make 12884901885"
      "bpc=3|3 bits per colour"
      "order=7|colour order 7"
      "order=1,bpp=8,bpl=64|64 bytes per line where 64 pixels of 8 bits in each band make 192"
      "order=2,bpp=8,bpl=64,colors=3,height=1431655766|1431655766 rows in each of 3 planes"
    )
    "$make" one.ras rgb:64x48 || exit 1
    for row in "${bad_headers[@]}"; do
      fields=${row%%|*} fault=${row#*|}
      if [ "$fields" = bpl=193 ]; then
        "$make" --bad-header in.ras rgb:64x48 || exit 1
      else
        "$make" --bad-header="$fields" in.ras rgb:64x48 || exit 1
      fi
      run_filter "" in.ras
      expect_failure
      grep -q "^ERROR: Page 2 has a bad header" err.txt || fail "$fields: no message about the bad header"
      grep -qF "has a bad header${fault:+: $fault}" err.txt || fail "$fields: the message does not name \"$fault\""
      "$check" one.ras out.ras enhanced >/dev/null || fail "$fields: the good page before the bad header is not written"
    done
    ;;
  memory_budget)
    # Each page is sized from its header against the budget before a row is
    # read: an enhancement that does not fit becomes a copy with an INFO:
    # line; a page that does not fit even to be copied ends the job with an
    # ERROR: line. A 9 MiB budget leaves 1 MiB for a page: enough to enhance
    # the 301x203 and 311x205 pages, to copy the 4000x300 ones (1.2 MiB to
    # enhance), not to copy the 50000x2 one (1.0 MiB + 13 KiB to copy).
    # Each row: ZEL_RASTER_MAX_MEMORY|job options|pages|judgement of each
    # page|pages copied for the budget|a line the messages must hold.
    cases=(
      "||rgb:301x203 rgb:4000x300 w:4000x300|enhanced|0|"
      "9M||rgb:301x203 rgb:4000x300 w:4000x300 w:311x205|enhanced,unchanged,unchanged,enhanced|2|"
      "9MiB||rgb:4000x300|unchanged|1|^INFO: Page 1 (4000x300, .*) needs [0-9.]* MiB to be enhanced, more than the 1.0 MiB that the memory budget of 9.0 MiB leaves"
      "|zel-max-memory=9M|rgb:301x203 rgb:4000x300|enhanced,unchanged|1|"
      "9437184|zel-max-memory=1G|rgb:301x203 rgb:4000x300|enhanced,unchanged|1|^WARNING: zel-max-memory=\"1G\" is above the queue's budget of 9.0 MiB"
      "9M|zel-max-memory=64M copies=2|rgb:4000x300|unchanged|1|^WARNING: zel-max-memory=\"64M\" is above"
      "9M|zel-enhance=off|rgb:4000x300 w:311x205|unchanged|0|"
      # libcups keeps the buffers of the longest line so far: the 3000x200
      # page fits alone (0.99 MiB), not after a 40000-pixel line (1.3 MiB).
      "9M||rgb:3000x200|enhanced|0|"
      "9M||rgb:40000x2 rgb:3000x200|unchanged,unchanged|2|^INFO: Page 2 (3000x200, .*) needs [0-9.]* MiB to be enhanced"
      "7M||rgb:4000x300|enhanced|0|^WARNING: ZEL_RASTER_MAX_MEMORY=\"7M\" is not a memory size of at least 8 MiB: the budget stays 64 MiB"
      "lots||rgb:4000x300|enhanced|0|^WARNING: ZEL_RASTER_MAX_MEMORY=\"lots\" is not a memory size"
      "9M|zel-max-memory=12Q|rgb:4000x300|unchanged|1|^WARNING: zel-max-memory=\"12Q\" is not a memory size"
    )
    for row in "${cases[@]}"; do
      IFS='|' read -r budget options pages judgement copies line <<<"$row"
      # shellcheck disable=SC2086
      "$make" in.ras $pages || exit 1
      if [ -n "$budget" ]; then
        ZEL_RASTER_MAX_MEMORY=$budget run_filter "$options" in.ras
      else
        run_filter "$options" in.ras
      fi
      [ "$status" -eq 0 ] || fail "$row: exit status $status"
      "$check" in.ras out.ras "$judgement" >/dev/null || fail "$row: pages not as judged"
      found=$(grep -c '^INFO: Page .* to be enhanced, more than' err.txt)
      [ "$found" -eq "$copies" ] || fail "$row: $found pages copied for the budget, expected $copies"
      [ -z "$line" ] || grep -q "$line" err.txt || fail "$row: no line matching '$line'"
    done
    # A page that does not fit even to be copied: the pages before it are
    # written, the job fails at its header.
    "$make" in.ras rgb:301x203 rgb:50000x2 rgb:301x203 || exit 1
    "$make" one.ras rgb:301x203 || exit 1
    ZEL_RASTER_MAX_MEMORY=9M run_filter "" in.ras
    expect_failure
    grep -q '^ERROR: Page 2 (50000x2, .*) needs 1.0 MiB even to be copied, more than the 1.0 MiB' err.txt ||
      fail "no ERROR: line for the page that does not fit"
    "$check" one.ras out.ras enhanced >/dev/null || fail "the page before the refused one is not written"
    ;;
  budget_decided_by_the_header)
    # Pages whose rows end early, so that only the header's promise is
    # tested: the default budget enhances an A0 sheet at 1200 dpi either way
    # round and copies a 60-inch roll at 2400 dpi and a page of 700000 x
    # 700000 pixels (that one as 3000 rows of zeros, 242 KB compressed).
    # Each row: the page, the rows written, and the decision.
    pages=(
      "srgb:39732x56160|4|enhanced"
      "srgb:56160x39732|4|enhanced"
      "sw:56160x39732|4|enhanced"
      "srgb:144000x100000|4|copied"
      "srgb:700000x700000|3000|copied"
    )
    for row in "${pages[@]}"; do
      IFS='|' read -r page rows decision <<<"$row"
      "$make" --zeros --rows "$rows" in.ras "$page" || exit 1
      run_filter "" in.ras
      expect_failure
      grep -q "^DEBUG: Page 1: .*, $decision in at most" err.txt || fail "$page: not $decision"
      grep -q "^ERROR: Page 1 ends after .* of its" err.txt || fail "$page: no message about the short page"
      if [ "$decision" = copied ]; then
        grep -q '^INFO: Page 1 .* to be enhanced, more than the 56.0 MiB that the memory budget of 64.0 MiB leaves' \
          err.txt || fail "$page: no INFO: line about the budget"
      fi
    done
    ;;
  not_a_raster_fails)
    printf 'This is not a raster.\n' >in.ras
    run_filter "" in.ras
    expect_failure
    : >in.ras
    run_filter ""
    expect_failure
    # A raster with no page at all.
    "$make" in.ras rgb:1x1 && head -c 4 in.ras >sync.ras
    run_filter "" sync.ras
    expect_failure
    run_filter "" missing-file.ras
    expect_failure
    ;;
  usage)
    for args in "" "1 user title 1" "1 user title 1 opts file extra"; do
      # shellcheck disable=SC2086
      "$filter" $args </dev/null >out.ras 2>err.txt
      status=$?
      [ "$status" -eq 1 ] || fail "arguments '$args': exit status $status"
      grep -q '^Usage: .* job-id user title copies options \[file\]' err.txt || fail "arguments '$args': no usage line"
    done
    ;;
  sigterm_ends_the_page)
    # The raster arrives through a pipe in two parts; SIGTERM comes between
    # them. The filter stops after the row it is on, completes the page with
    # blank rows so that its output stays a well-formed raster, and exits 1.
    "$make" in.ras rgb:400x300 rgb:400x300 || exit 1
    mkfifo pipe
    "$filter" 1 user title 1 "" <pipe >out.ras 2>err.txt &
    pid=$!
    exec 3>pipe
    head -c 100000 in.ras >&3
    sleep 1
    kill -TERM "$pid"
    tail -c +100001 in.ras >&3 2>/dev/null
    exec 3>&-
    wait "$pid"
    status=$?
    [ "$status" -eq 1 ] || fail "exit status $status after SIGTERM, expected 1"
    grep -q '^INFO: Job canceled' err.txt || fail "no INFO: line about the cancellation"
    # The output is complete: the filter reads it again without an error.
    mv out.ras canceled.ras
    "$filter" 1 user title 1 "zel-enhance=off" canceled.ras >out.ras 2>err.txt
    status=$?
    [ "$status" -eq 0 ] || fail "the output of the canceled job is not a complete raster"
    "$check" canceled.ras out.ras unchanged >/dev/null || fail "the canceled output does not read back"
    ;;
  *)
    echo "unknown case $case_name" >&2
    exit 2
    ;;
esac
echo "cups_filter.$case_name: ok"
