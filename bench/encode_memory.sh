#!/usr/bin/env bash
# Peak memory of `orvex encode`: encodes the bundled flower photograph, the grey
# moon map and mosaics of the flower (8192 x 8192 RGB, and 16384 x 16384 RGB
# when the machine has the memory for it, or when MOSAIC_16K=1) at the default
# settings, and prints peak resident memory from /usr/bin/time -v, in MiB and
# in bytes per sample (width x height x bands).
#
#   bench/encode_memory.sh [orvex encode options...]
#
# Needs a built tree (./run build). ORVEX selects another orvex binary.
set -euo pipefail
cd "$(dirname "$0")/.."
ROOT=$(pwd)
ORVEX=${ORVEX:-$ROOT/build/bin/orvex}
TOOL=${TOOL:-$ROOT/build/bin/image_tool}
for tool in "$ORVEX" "$TOOL" /usr/bin/time; do
  [ -x "$tool" ] || { echo "encode_memory: $tool not found (./run build)" >&2; exit 1; }
done
WORK=$(mktemp -d)
trap 'rm -rf "$WORK"' EXIT

run() {  # run NAME INPUT [--grey] [orvex encode options...]
  local name=$1 input=$2; shift 2
  local samples pixels
  read -r samples pixels < <("$TOOL" samples "$input")
  [ "${1:-}" = --grey ] && samples=$pixels
  /usr/bin/time -v "$ORVEX" encode -q "$input" -o "$WORK/$name.orx" "$@" 2>"$WORK/time.log" >/dev/null
  awk -F': ' -v n="$name" -v s="$samples" -v bytes="$(stat -c %s "$WORK/$name.orx")" '
    /Maximum resident set size/ {rss = $2 * 1024}
    /Elapsed \(wall clock\)/ {t = $2}
    END {printf "%-8s %11d samples  %8.0f MiB peak  %5.2f bytes/sample  %6.2f MiB file  %s s\n",
         n, s, rss / 1048576, rss / s, bytes / 1048576, t}' "$WORK/time.log"
}

"$TOOL" mosaic "$ROOT/samples/flower.png" 8192 8192 "$WORK/mosaic8k.ppm"
run flower "$ROOT/samples/flower.png" "$@"
run moon "$ROOT/samples/moon_4k.jpg" --grey "$@"
run mosaic8k "$WORK/mosaic8k.ppm" "$@"
rm -f "$WORK/mosaic8k.ppm" "$WORK/mosaic8k.orx"
# The 16384 x 16384 mosaic needs about 4 GiB: run it when twice that is free
# (MOSAIC_16K=1 forces it, MOSAIC_16K=0 skips it).
avail_mib=$(awk '/MemAvailable/ {printf "%d", $2 / 1024}' /proc/meminfo)
if [ "${MOSAIC_16K:-}" = 1 ] || { [ "${MOSAIC_16K:-}" != 0 ] && [ "$avail_mib" -gt 8192 ]; }; then
  "$TOOL" mosaic "$ROOT/samples/flower.png" 16384 16384 "$WORK/mosaic16k.ppm"
  run mosaic16k "$WORK/mosaic16k.ppm" "$@"
else
  echo "mosaic16k skipped (MOSAIC_16K=0, or $avail_mib MiB available; MOSAIC_16K=1 runs it anyway)"
fi
