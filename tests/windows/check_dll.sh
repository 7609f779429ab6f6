#!/bin/sh
# Fails unless the plug-in DLL exports exactly DllLoadFactory, DllRegisterServer,
# DllUnregisterServer and OrvexGetInstance, and unless it and the programs import
# no compiler run-time DLL (libstdc++, libgcc, winpthread are linked in).
# usage: check_dll.sh OBJDUMP TvOrvex.dll [other PE files...]
set -eu
objdump=$1 plugin=$2
shift 2
exports=$("$objdump" -p "$plugin" |
  sed -n '/\[Ordinal\/Name Pointer\] Table/,/^$/p' | awk '/^\t\[ *[0-9]+\]/ {print $NF}' | sort | tr '\n' ' ')
expected="DllLoadFactory DllRegisterServer DllUnregisterServer OrvexGetInstance "
if [ "$exports" != "$expected" ]; then
  echo "unexpected exports of $plugin:" >&2
  echo "  exported: $exports" >&2
  echo "  expected: $expected" >&2
  exit 1
fi
echo "exports of $plugin: $exports"
for pe in "$plugin" "$@"; do
  imports=$("$objdump" -p "$pe" | awk '/DLL Name:/ {print $3}' | tr '\n' ' ')
  case " $imports " in
    *libstdc++*|*libgcc*|*libwinpthread*|*zlib1*)
      echo "$pe imports a run-time DLL: $imports" >&2
      exit 1 ;;
  esac
  echo "imports of $pe: $imports"
done
