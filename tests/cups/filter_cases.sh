#!/usr/bin/env bash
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
    "$make" --bad-header in.ras rgb:64x48 || exit 1
    run_filter "" in.ras
    expect_failure
    grep -q '^ERROR: Page 2 has a bad header' err.txt || fail "no message about the bad header"
    "$make" one.ras rgb:64x48 || exit 1
    "$check" one.ras out.ras enhanced || fail "the good page before the bad header is not written"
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
