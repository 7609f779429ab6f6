#!/usr/bin/env bash
# tvhost end to end: loads the built plug-in, registers and unregisters it in a
# private registry store, draws an encoded sample onto every kind of device and
# saves PNGs, and reports open, format and rectangle failures with a non-zero exit.
# Usage: host_tvhost.sh TVHOST ORVEX MODULE SOURCE_DIR
set -euo pipefail
TVHOST=$1 ORVEX=$2 MODULE=$3 SRC=$4
WORK=$(mktemp -d)
trap 'rm -rf "$WORK"' EXIT
export TVCORE_REGISTRY_DIR=$WORK/registry
fail() { echo "FAIL: $*" >&2; exit 1; }

png_size() {  # prints WIDTHxHEIGHT of a PNG from its IHDR chunk
  python3 -c 'import struct,sys; d=open(sys.argv[1],"rb").read(24); assert d[:8]==b"\x89PNG\r\n\x1a\n"; print("%dx%d" % struct.unpack(">II", d[16:24]))' "$1"
}

"$TVHOST" --help | grep -q -- '--device' || fail "--help does not describe --device"

"$ORVEX" encode "$SRC/samples/earth_cmap.png" -o "$WORK/earth.orx" -q \
  --origin=-179.82421875,89.82421875 --resolution 0.3515625,0.3515625

# Registration, shown from the store, and its removal (twice: the second is a no-op).
out=$("$TVHOST" --plugin "$MODULE" --register)
grep -q 'DllRegisterServer returned 0' <<<"$out" || fail "register: $out"
grep -q 'Orvex = "TvOrvex.dll"' <<<"$out" || fail "register did not show the value: $out"
out=$("$TVHOST" --plugin "$MODULE" --unregister)
grep -q '(no values)' <<<"$out" || fail "unregister left the value: $out"
"$TVHOST" --plugin "$MODULE" --unregister >/dev/null || fail "second unregister failed"

# Every kind of device paints, and the PNG has the device's size.
for device in display:24 display:8 display:1 printer printer:mono metafile metafile:8 emf:24; do
  png=$WORK/${device//:/_}.png
  out=$("$TVHOST" --plugin "$MODULE" --device "$device" --size 320x160 -o "$png" "$WORK/earth.orx") ||
    fail "$device: exit $?"
  grep -q 'extent: 0, 0, 1024, 512' <<<"$out" || fail "$device: extent missing: $out"
  grep -q 'bits per pixel: 24' <<<"$out" || fail "$device: bits per pixel missing: $out"
  grep -q 'georeference: origin (-180, 90), scale (0.3515625, -0.3515625)' <<<"$out" ||
    fail "$device: georeference: $out"
  grep -q 'host notified 1 time' <<<"$out" || fail "$device: no notification: $out"
  [ "$(png_size "$png")" = 320x160 ] || fail "$device: PNG size $(png_size "$png")"
done

# A draw on a 24-bit display equals `orvex decode` of the same view (the world
# rectangle at twice the device size, chosen as the map display does) stretched by
# nearest sampling: the whole map, and its north-east quarter.
compare_with_decode() {  # RECT WORLD DEVICE_SIZE OUTPUT_SIZE
  "$TVHOST" --plugin "$MODULE" --rect "$1" --size "$3" -o "$WORK/painted.png" "$WORK/earth.orx" >/dev/null ||
    fail "draw of $1"
  "$ORVEX" decode "$WORK/earth.orx" --world="$2" --size "$4" -o "$WORK/view.png" -q || fail "decode of $2"
  python3 "$(dirname "$0")/host_png_stretch_compare.py" "$WORK/painted.png" "$WORK/view.png" ||
    fail "painted pixels differ from the decoded view for $1"
}
compare_with_decode 0,512,1024,0 -180,-90,180,90 320x160 640x320
compare_with_decode 512,256,1024,0 0,0,180,90 200x100 400x200

# The default device fits the image's shape into 1280x720, and a part of the image
# can be drawn.
"$TVHOST" --plugin "$MODULE" -o "$WORK/default.png" "$WORK/earth.orx" >/dev/null
[ "$(png_size "$WORK/default.png")" = 1280x640 ] || fail "default size $(png_size "$WORK/default.png")"
"$TVHOST" --plugin "$MODULE" --rect 512,256,1024,0 --size 200x100 "$WORK/earth.orx" >/dev/null ||
  fail "a part of the image could not be drawn"

expect_failure() {  # expect_failure PATTERN ARGS...: non-zero exit, PATTERN on stderr
  local pattern=$1; shift
  if "$TVHOST" --plugin "$MODULE" "$@" >"$WORK/out" 2>"$WORK/err"; then fail "succeeded: $*"; fi
  grep -q -- "$pattern" "$WORK/err" || fail "$*: expected '$pattern', got: $(cat "$WORK/err")"
}
expect_failure 'host exception 1004' "$WORK/missing.orx"
echo 'not an image' >"$WORK/text.orx"
expect_failure "$WORK/text.orx" "$WORK/text.orx"
expect_failure 'matches no format filter' "$SRC/samples/earth_cmap.png"
expect_failure 'points do not specify a valid rectangle' --rect 0,0,1024,512 "$WORK/earth.orx"
expect_failure 'unsupported depth' --device display:7 "$WORK/earth.orx"
expect_failure 'at most' --size 30000x30000 "$WORK/earth.orx"
if "$TVHOST" --plugin "$WORK/none.so" "$WORK/earth.orx" >/dev/null 2>"$WORK/err"; then fail "loaded no module"; fi
grep -q "cannot load the plug-in $WORK/none.so" "$WORK/err" || fail "missing module: $(cat "$WORK/err")"
# Several files: one failure makes the exit non-zero, the others are still drawn.
if "$TVHOST" --plugin "$MODULE" -o "$WORK/many.png" "$WORK/earth.orx" "$WORK/missing.orx" >/dev/null 2>&1; then
  fail "a failing file among several went unreported"
fi
[ -f "$WORK/many-1.png" ] || fail "the good file among several was not drawn"
[ ! -e "$WORK/many-2.png" ] || fail "a PNG was written for the failing file"
echo "host_tvhost: every check passed"
