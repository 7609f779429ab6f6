#!/usr/bin/env bash
# Quality at equal size against OpenJPEG: encodes the bundled flower photograph
# at ratio 24 (1 bit per pixel) and the grey moon map at ratio 16 (0.5 bits per
# pixel) with `orvex encode`, and with `opj_compress -I -n 6` at the same size;
# decodes both back to 8 bits and prints bits per pixel, PSNR, encode time and
# peak memory. Extra arguments are passed to `orvex encode` (e.g. --no-dither).
#
#   bench/encode_quality.sh [orvex encode options...]
#
# Needs a built tree (./run build) and opj_compress / opj_decompress
# (Debian package libopenjp2-tools).
set -euo pipefail
cd "$(dirname "$0")/.."
ROOT=$(pwd)
ORVEX=${ORVEX:-$ROOT/build/bin/orvex}
for tool in "$ORVEX" opj_compress opj_decompress /usr/bin/time; do
  command -v "$tool" >/dev/null || { echo "encode_quality: $tool not found" >&2; exit 1; }
done
WORK=$(mktemp -d)
trap 'rm -rf "$WORK"' EXIT

TOOL=${TOOL:-$ROOT/build/bin/image_tool}
[ -x "$TOOL" ] || { echo "encode_quality: $TOOL not found (./run build)" >&2; exit 1; }

# Peak resident memory and elapsed time of a command, from time -v.
measure() {
  local log=$1; shift
  /usr/bin/time -v "$@" >/dev/null 2>"$log"
  awk -F': ' '/Maximum resident set size/ {rss=$2} /Elapsed \(wall clock\)/ {t=$2}
       END {printf "%.0f MiB peak, %s s", rss / 1024, t}' "$log"
}

run() {  # run NAME INPUT RATIO [--grey] [orvex encode options...]
  local name=$1 input=$2 ratio=$3; shift 3
  local grey=()
  if [ "${1:-}" = --grey ]; then grey=(--grey); shift; fi
  # Both codecs start from the same samples: the input as the project's reader
  # gives them (one channel for grey work), as PNM.
  local ref="$WORK/$name.pnm"
  "$TOOL" topnm "$input" "$ref" "${grey[@]}"
  local samples pixels
  read -r samples pixels < <("$TOOL" samples "$ref")

  local ores jres osize jsize
  ores=$(measure "$WORK/o.time" "$ORVEX" encode -q "$ref" -o "$WORK/$name.orx" --ratio "$ratio" "$@")
  "$ORVEX" decode -q "$WORK/$name.orx" -o "$WORK/$name.orx.pnm"
  osize=$(stat -c %s "$WORK/$name.orx")
  # OpenJPEG at the same file size: its -r is raw size over code-stream size.
  jres=$(measure "$WORK/j.time" opj_compress -i "$ref" -o "$WORK/$name.j2k" -I -n 6 \
           -r "$(awk -v a="$samples" -v s="$osize" 'BEGIN {printf "%.6f", a / s}')")
  opj_decompress -i "$WORK/$name.j2k" -o "$WORK/$name.j2k.pnm" >/dev/null
  jsize=$(stat -c %s "$WORK/$name.j2k")
  local op jp
  op=$("$TOOL" psnr "$ref" "$WORK/$name.orx.pnm")
  jp=$("$TOOL" psnr "$ref" "$WORK/$name.j2k.pnm")
  printf '%-6s orvex     %8d bytes %.4f bpp %6.2f dB  encode %s\n' "$name" "$osize" \
    "$(awk -v s="$osize" -v p="$pixels" 'BEGIN {print 8 * s / p}')" "$op" "$ores"
  printf '%-6s openjpeg  %8d bytes %.4f bpp %6.2f dB  encode %s\n' "$name" "$jsize" \
    "$(awk -v s="$jsize" -v p="$pixels" 'BEGIN {print 8 * s / p}')" "$jp" "$jres"
  printf '%-6s difference %+.2f dB\n' "$name" "$(awk -v a="$op" -v b="$jp" 'BEGIN {print a - b}')"
}

run flower "$ROOT/samples/flower.png" 24 "$@"
run moon "$ROOT/samples/moon_4k.jpg" 16 --grey "$@"
