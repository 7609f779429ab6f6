#!/usr/bin/env bash
# The main job: encode the bundled Earth map with its georeference (once), then draw
# it through the plug-in, loaded by tvhost as the host library loads it, onto a
# 24-bit display and onto an 8-bit palette display, and save both as PNG.
# Expects build/bin/orvex, build/bin/tvhost and build/lib/TvOrvex.so (./run demo
# builds them first).
set -euo pipefail
cd "$(dirname "$0")/.."
BIN=build/bin
SRC=samples/earth_cmap.png
ORX=samples/earth_cmap.orx
OUT=build/demo
mkdir -p "$OUT"

# Equirectangular, 1024 x 512 pixels: longitude -180 ... 180, latitude 90 ... -90,
# so a pixel is 360 / 1024 = 0.3515625 degrees and the centre of the upper-left
# pixel lies half a pixel inside the corner.
if [ ! -f "$ORX" ]; then
  echo "== encoding $SRC into $ORX"
  "$BIN/orvex" encode "$SRC" -o "$ORX" \
    --origin=-179.82421875,89.82421875 --resolution 0.3515625,0.3515625
fi

echo
echo "== registering the plug-in (in a private store under $OUT)"
TVCORE_REGISTRY_DIR="$OUT/registry" "$BIN/tvhost" --register

echo
echo "== 24-bit display, 1280 x 640"
"$BIN/tvhost" --device display:24 --size 1280x640 -o "$OUT/earth_display24.png" "$ORX"

echo
echo "== 8-bit palette display, 1280 x 640 (halftone palette realised by the host)"
"$BIN/tvhost" --device display:8 --palette halftone --size 1280x640 -o "$OUT/earth_display8.png" "$ORX"

echo
echo "== the image"
"$BIN/orvex" info "$ORX" | sed -n "3,11p" || true
echo
echo "Pictures painted through the plug-in:"
echo "  $(pwd)/$OUT/earth_display24.png   (24-bit display)"
echo "  $(pwd)/$OUT/earth_display8.png    (8-bit display, palette indices)"
