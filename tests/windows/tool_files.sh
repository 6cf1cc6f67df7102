#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# zel-enhance.exe's PNG, JPEG and TIFF files (the Windows Imaging Component)
# under Wine, against the Linux tool's outputs of the same inputs:
#
#   tests/windows/tool_files.sh BUILD_DIR LINUX_TOOL CHECK_PROGRAM
#
# BUILD_DIR is a Windows build (build/mingw-i686 or build/mingw-x86_64) with
# tools/zel-enhance.exe and zel.dll; LINUX_TOOL the Linux zel-enhance;
# CHECK_PROGRAM the Linux zel_wic_check (tests/windows/wic_check.cpp), which
# writes the inputs and compares two outputs with the Linux readers. Wine
# runs with WINEPREFIX and the rest from the caller's environment. Prints one
# line per case and exits with 1 when any fails.
set -uo pipefail

build="$(cd "$1" && pwd)"
linux_tool="$2"
check="$3"
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
wine=/usr/lib/wine/wine
[[ "$build" == *x86_64* ]] && wine=/usr/lib/wine/wine64
bits=$([ "$wine" = /usr/lib/wine/wine ] && echo 32 || echo 64)

work="$build/tool-files"
rm -rf "$work"
mkdir -p "$work/in" "$work/linux" "$work/windows"
cp "$build/tools/zel-enhance.exe" "$build/zel.dll" "$work/"
"$check" make "$work/in" || { echo "FAIL: the inputs could not be written"; exit 1; }
cp "$root/samples/retina.jpg" "$root/samples/coffee.png" "$work/in/"
# Palettes, low bit depths, interlacing, gray and alpha, tiles, predictors
# and pages from the readers' fuzz seeds.
for seed in palette4_trns palette8_trns label_palette_chunks gray1 rgb16_interlaced rgba8_interlaced \
  gray_alpha16; do
  cp "$root/fuzz/corpus/fuzz_read_png/$seed.png" "$work/in/"
done
for seed in gray16_deflate_tiles gray_alpha_min_is_white rgb8_lzw_predictor_meta rgb8_three_pages; do
  cp "$root/fuzz/corpus/fuzz_read_tiff/$seed.tif" "$work/in/"
done

failed=0
pass() { echo "ok   ($bits-bit) $*"; }
fail() { echo "FAIL ($bits-bit) $*"; failed=1; }

# Runs zel-enhance.exe in the work folder; UTF-8 arguments reach it as such.
windows_tool() { (cd "$work" && LC_ALL=C.UTF-8 "$wine" ./zel-enhance.exe "$@"); }

# The table of cases: input, output format, then how the two outputs must
# agree. PNG and TIFF pixels are equal byte for byte. JPEG output comes from
# two encoders (and JPEG input from two decoders), so its samples agree
# within what their rounding gives, measured on the two photographs; the
# noise pictures, whose every sample is an edge, are compared for their
# metadata only there. "pixels" compares the pixels alone: a gray-and-alpha
# picture goes out as RGBA without its gray profile, and the tool must say
# so in a line. (Wine's TIFF encoder refuses the profile, XMP and EXIF, so
# under Wine a TIFF output's metadata comes from the directory the tool
# writes after the encoder.)
#        input          output largest mean what
cases=(
  "rgb.png        png  0   0    all"
  "rgba.png       png  0   0    all"
  "gray.png       png  0   0    all"
  "rgb16.png      png  0   0    all"
  "rgba16.png     png  0   0    all"
  "wide.png       png  0   0    all"
  "gray-alpha.png png  0   0    pixels"
  "rgb.tif        png  0   0    all"
  "rgba.tif       png  0   0    all"
  "gray16.tif     png  0   0    all"
  "gray-alpha.tif png  0   0    pixels"
  "tiles.tif      png  0   0    all"
  "rgb.png        tif  0   0    all"
  "rgba.tif       tif  0   0    all"
  "pages.tif      tif  0   0    all"
  "gray16.tif     tif  0   0    all"
  "photo.jpg      tif  255 255  all"
  "gray-alpha.png tif  0   0    pixels"
  "photo.jpg      png  255 255  all"
  "gray.jpg       png  255 255  all"
  "photo.jpg      jpg  255 255  all"
  "rgb.png        jpg  255 255  all"
  "gray.png       jpg  255 255  all"
  "rgb.tif        jpg  255 255  all"
  "palette4_trns.png        png 0 0 all"
  "palette8_trns.png        png 0 0 all"
  "label_palette_chunks.png png 0 0 all"
  "gray1.png                png 0 0 all"
  "rgb16_interlaced.png     png 0 0 all"
  "rgba8_interlaced.png     png 0 0 all"
  "gray_alpha16.png         png 0 0 pixels"
  "gray16_deflate_tiles.tif png 0 0 all"
  "gray_alpha_min_is_white.tif png 0 0 pixels"
  "rgb8_lzw_predictor_meta.tif png 0 0 all"
  "rgb8_three_pages.tif     tif 0 0 all"
  "retina.jpg     png  32  1.0  all"
  "retina.jpg     jpg  32  1.0  all"
  "coffee.png     jpg  32  1.0  all"
)
for row in "${cases[@]}"; do
  read -r input format largest mean what <<<"$row"
  output="${input%.*}-${input##*.}.$format"
  options=()
  # Wine's JPEG encoder writes quality 75 whatever it is asked for.
  [ "$format" = jpg ] && options=(--quality 75)
  case_name="$input -> .$format"
  if ! "$linux_tool" "$work/in/$input" "$work/linux/$output" "${options[@]}" 2>/dev/null; then
    fail "$case_name: the Linux tool failed"
    continue
  fi
  if ! windows_tool "in/$input" "windows/$output" "${options[@]}" 2>"$work/windows/$output.log"; then
    fail "$case_name: $(head -n 1 "$work/windows/$output.log")"
    continue
  fi
  flags=(--max "$largest" --mean "$mean")
  [ "$what" = pixels ] && flags+=(--pixels-only)
  if ! result="$("$check" compare "$work/linux/$output" "$work/windows/$output" "${flags[@]}")"; then
    fail "$case_name: ${result//$'\n'/; }"
    continue
  fi
  # What the Windows output lacks must be named in a line.
  if [ "$what" = pixels ] &&
    ! "$check" compare "$work/linux/$output" "$work/windows/$output" --max "$largest" --mean "$mean" >/dev/null &&
    ! grep -q "is not kept" "$work/windows/$output.log"; then
    fail "$case_name: metadata was lost without a line"
    continue
  fi
  pass "$case_name: ${result##*: }"
done

# PNG and TIFF into a BMP: the library's result as it is, the same bytes.
for input in rgb.png rgba.png gray.png rgb16.png gray-alpha.png rgb.tif pages.tif; do
  output="${input%.*}-${input##*.}.bmp"
  if "$linux_tool" "$work/in/$input" "$work/linux/$output" 2>/dev/null &&
    windows_tool "in/$input" "windows/$output" 2>/dev/null &&
    cmp -s "$work/linux/$output" "$work/windows/$output"; then
    pass "$input -> .bmp: the same bytes"
  else
    fail "$input -> .bmp: failed or not the same bytes"
  fi
done

# The developer's first run: a photograph to a JPEG with a comparison.
if windows_tool in/retina.jpg windows/photo-enhanced.jpg --compare windows/cmp.jpg --quality 75 2>/dev/null &&
  "$linux_tool" "$work/in/retina.jpg" "$work/linux/photo-enhanced.jpg" --compare "$work/linux/cmp.jpg" \
    --quality 75 2>/dev/null &&
  "$check" compare "$work/linux/cmp.jpg" "$work/windows/cmp.jpg" --max 32 --mean 1.0 >/dev/null; then
  pass "photo.jpg photo-enhanced.jpg --compare cmp.jpg: the comparison as on Linux"
else
  fail "photo.jpg photo-enhanced.jpg --compare cmp.jpg"
fi

# Bad input: one line, status 1, no output (nor a temporary file) left.
head -c 20000 "$work/in/coffee.png" >"$work/in/cut.png"
head -c 20000 "$work/in/retina.jpg" >"$work/in/cut.jpg"
printf '\x89PNG\r\n\x1a\n\0\0\0\x0dIHDR\0\0\0\x10' >"$work/in/header.png"
printf 'II*\0\x08\0\0\0\xff\xffjunk' >"$work/in/junk.tif"
printf '\xff\xd8\xff\xe0\0\x10JFIF\0' >"$work/in/header.jpg"
bad=(
  "cut.png      png"
  "cut.jpg      png"
  "header.png   png"
  "header.jpg   jpg"
  "junk.tif     tif"
)
for row in "${bad[@]}"; do
  read -r input format <<<"$row"
  mkdir -p "$work/bad"
  windows_tool "in/$input" "bad/out.$format" >/dev/null 2>"$work/bad.log"
  status=$?
  lines=$(wc -l <"$work/bad.log")
  left=$(find "$work/bad" -type f | wc -l)
  if [ "$status" -eq 1 ] && [ "$lines" -eq 1 ] && [ "$left" -eq 0 ]; then
    pass "bad $input: $(cat "$work/bad.log")"
  else
    fail "bad $input: status $status, $lines lines, $left files left: $(head -n 3 "$work/bad.log" | tr '\n' ' ')"
  fi
  rm -rf "$work/bad"
done

# The limits from the header, before any pixel is decoded.
limits=(
  "rgb.png    --max-pixels 1000  --max-pixels"
  "photo.jpg  --max-pixels 1000  --max-pixels"
  "rgb.tif    --max-pixels 1000  --max-pixels"
  "wide.png   --max-memory 64K   --max-memory"
)
for row in "${limits[@]}"; do
  read -r input option value named <<<"$row"
  windows_tool "in/$input" limited.png "$option" "$value" >/dev/null 2>"$work/limit.log"
  status=$?
  if [ "$status" -eq 1 ] && grep -q -- "$named" "$work/limit.log" && [ ! -e "$work/limited.png" ]; then
    pass "$input $option $value: refused"
  else
    fail "$input $option $value: status $status: $(head -n 1 "$work/limit.log")"
  fi
done

# Names outside the ANSI code page, one file at a time and with -o DIR -j 2.
name="фото-写真.png"
cp "$work/in/rgb.png" "$work/in/$name"
cp "$work/in/photo.jpg" "$work/in/снимок.jpg"
"$linux_tool" "$work/in/$name" "$work/linux/$name" 2>/dev/null
if windows_tool "in/$name" "windows/$name" 2>/dev/null &&
  "$check" compare "$work/linux/$name" "$work/windows/$name" >/dev/null; then
  pass "$name: read and written under its own name"
else
  fail "$name: not read or written under its own name"
fi
mkdir -p "$work/batch-in"
cp "$work/in/$name" "$work/in/снимок.jpg" "$work/in/rgba.tif" "$work/in/gray.png" "$work/batch-in/"
if windows_tool -o "выход-Ω" -j 2 batch-in >/dev/null 2>"$work/batch.log"; then
  for file in "$name" gray.png; do
    "$linux_tool" "$work/batch-in/$file" "$work/linux/batch-$file" 2>/dev/null
    if "$check" compare "$work/linux/batch-$file" "$work/выход-Ω/$file" >/dev/null; then
      pass "-o DIR -j 2: $file"
    else
      fail "-o DIR -j 2: $file differs from the Linux output"
    fi
  done
  for file in снимок.jpg rgba.tif; do
    [ -s "$work/выход-Ω/$file" ] && pass "-o DIR -j 2: $file written" || fail "-o DIR -j 2: $file missing"
  done
else
  fail "-o DIR -j 2: $(tail -n 1 "$work/batch.log")"
fi

# --help names the formats of this build.
if windows_tool --help | grep -q "File formats of this build: BMP, PNG, JPEG, TIFF"; then
  pass "--help names BMP, PNG, JPEG and TIFF"
else
  fail "--help does not name the formats"
fi

exit $failed
