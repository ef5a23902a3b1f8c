#!/usr/bin/env bash
# Times metadata removal on one ~6 MB photo with EXIF, GPS, XMP and IPTC:
# a plain copy, photometa-strip, jhead -purejpg, exiftool -all= and a
# decode + re-encode (djpeg | cjpeg) for scale. Prints the mean wall time.
# Usage: compare-tools.sh PATH/TO/photometa-strip [runs]
set -euo pipefail
strip_bin="${1:?usage: compare-tools.sh PATH/TO/photometa-strip [runs]}"
runs="${2:-20}"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT

# Noise barely compresses: 2000×1500 at quality 95 is a phone-sized file.
convert -size 2000x1500 xc: +noise Random -quality 95 "$work/photo.jpg"
exiv2 -q -M'set Exif.Image.Model Ascii BenchCam' -M'set Exif.GPSInfo.GPSLatitudeRef Ascii N' \
  -M'set Exif.GPSInfo.GPSLatitude Rational 52/1 31/1 0/1' -M'set Xmp.dc.title Bench' \
  -M'set Iptc.Application2.City Bench' "$work/photo.jpg"
echo "file: $(stat -c %s "$work/photo.jpg") bytes, $runs runs each"

time_it() {
  local name="$1"; shift
  local total=0 t0 t1
  for ((i = 0; i < runs; i++)); do
    cp "$work/photo.jpg" "$work/in.jpg"
    t0=$(date +%s%N)
    "$@" >/dev/null 2>&1
    t1=$(date +%s%N)
    total=$((total + t1 - t0))
  done
  printf '%-28s %8.2f ms\n' "$name" "$(echo "$total / $runs / 1000000" | bc -l)"
}

time_it "cp (copy)" cp "$work/in.jpg" "$work/out.jpg"
time_it "photometa-strip" "$strip_bin" "$work/in.jpg" "$work/out.jpg"
time_it "jhead -purejpg" jhead -purejpg "$work/in.jpg"
time_it "exiftool -all=" exiftool -q -overwrite_original -all= "$work/in.jpg"
time_it "djpeg | cjpeg (re-encode)" sh -c "djpeg '$work/in.jpg' | cjpeg -quality 90 > '$work/out.jpg'"

"$strip_bin" "$work/photo.jpg" "$work/stripped.jpg"
if exiftool -q -q -GPS:all -EXIF:all -XMP:all -IPTC:all "$work/stripped.jpg" | grep -q .; then
  echo "photometa-strip left metadata behind" >&2
  exit 1
fi
echo "photometa-strip output has no EXIF, GPS, XMP or IPTC (exiftool)"
