#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Writes the seed corpora of fuzz_read_heif and fuzz_read_webp: small
# pictures made with vips, libheif's heif-enc and libwebp's cwebp, img2webp
# and webpmux: HEVC and AV1, alpha, 10-bit samples, two pictures in one
# file, lossy and lossless WebP, an animation, and EXIF, an ICC profile and
# XMP (the profile makes those seeds about 8 KiB).
#
#   bash fuzz/photo_seeds.sh fuzz/corpus
set -euo pipefail
folder=$1
heif="$folder/fuzz_read_heif" webp="$folder/fuzz_read_webp"
mkdir -p "$heif" "$webp"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# A 24 x 16 gradient picture, with alpha, as 16-bit samples, and as a JPEG
# with vips's EXIF block and sRGB profile.
vips xyz "$work/xy.v" 24 16
vips extract_band "$work/xy.v" "$work/x.v" 0
vips linear "$work/xy.v" "$work/c.v" "9 14" "10 20" --uchar
vips bandjoin "$work/c.v $work/x.v" "$work/rgb.v"
vips cast "$work/rgb.v" "$work/rgb.png" uchar
vips bandjoin "$work/rgb.png $work/x.v" "$work/rgba.v"
vips cast "$work/rgba.v" "$work/rgba.png" uchar
vips colourspace "$work/rgb.png" "$work/rgb16.png" rgb16
vips copy "$work/rgb.png" "$work/meta.jpg[profile=srgb]"
# EXIF stating orientation 6, and an XMP packet.
printf 'II*\0\10\0\0\0\1\0\22\1\3\0\1\0\0\0\6\0\0\0\0\0\0\0' > "$work/exif.bin"
printf '<x:xmpmeta xmlns:x="adobe:ns:meta/">zel</x:xmpmeta>' > "$work/xmp.xml"

heif-enc -q 40 -o "$heif/rgb.heic" "$work/rgb.png" > /dev/null
heif-enc -q 40 -o "$heif/rgba.heic" "$work/rgba.png" > /dev/null
heif-enc -q 40 -b 10 -o "$heif/rgb10.heic" "$work/rgb16.png" > /dev/null
heif-enc -q 40 -o "$heif/jpeg_meta.heic" "$work/meta.jpg" > /dev/null
heif-enc -q 40 -A -o "$heif/rgb.avif" "$work/rgb.png" > /dev/null
heif-enc -q 40 -A -o "$heif/rgba.avif" "$work/rgba.png" > /dev/null
heif-enc -q 40 -A -p chroma=444 -o "$heif/rgb444.avif" "$work/rgb.png" > /dev/null
heif-enc -q 40 -o "$heif/two_pictures.heic" "$work/rgb.png" "$work/rgba.png" > /dev/null

cwebp -quiet -q 40 "$work/rgb.png" -o "$webp/lossy.webp"
cwebp -quiet -q 40 "$work/rgba.png" -o "$webp/lossy_alpha.webp"
cwebp -quiet -lossless "$work/rgba.png" -o "$webp/lossless_alpha.webp"
cwebp -quiet -q 40 -metadata icc "$work/meta.jpg" -o "$work/m.webp"
webpmux -set exif "$work/exif.bin" "$work/m.webp" -o "$work/m2.webp" > /dev/null
webpmux -set xmp "$work/xmp.xml" "$work/m2.webp" -o "$webp/metadata.webp" > /dev/null
img2webp -loop 0 -lossy -q 30 "$work/rgb.png" -d 100 "$work/rgba.png" -o "$webp/animation.webp" > /dev/null 2>&1
