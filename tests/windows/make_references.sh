#!/usr/bin/env bash
# Makes what the Windows draw tests compare against, with the Linux build: Orvex
# files encoded from the samples, and for each view of views.txt the PNG that the
# Linux tvhost paints through the plug-in onto the stand-in platform.
# usage: make_references.sh LINUX_BUILD_DIR SOURCE_DIR OUTPUT_DIR
set -euo pipefail
linux=$1 source=$2 out=$3
for tool in orvex tvhost; do
  if [ ! -x "$linux/bin/$tool" ]; then
    echo "make_references: $linux/bin/$tool is missing: build the Linux tree first (./run build)" >&2
    exit 1
  fi
done
mkdir -p "$out"
export SOURCE_DATE_EPOCH=0
encode() {  # encode OUTPUT INPUT [options]
  local target=$1; shift
  [ -f "$out/$target" ] || "$linux/bin/orvex" encode -q -o "$out/$target" "$@"
}
encode flower.orx "$source/samples/flower.png"
encode flower_grey.orx "$source/samples/flower.png" --grey
encode earth.orx "$source/samples/earth_cmap.png" \
  --origin=-179.82421875,89.82421875 --resolution 0.3515625,0.3515625

# name|file|device|size|image rectangle|device rectangle
while IFS='|' read -r name file device size rect devrect; do
  case "$name" in ''|'#'*) continue ;; esac
  args=(--device "$device" --size "$size" -o "$out/$name.png")
  [ -n "$rect" ] && args+=(--rect "$rect")
  [ -n "$devrect" ] && args+=(--device-rect "$devrect")
  TVCORE_REGISTRY_DIR="$out/registry" "$linux/bin/tvhost" "${args[@]}" "$out/$file" >/dev/null
done < "$source/tests/windows/views.txt"
echo "make_references: references in $out"
