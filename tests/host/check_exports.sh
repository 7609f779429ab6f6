#!/bin/sh
# Fails unless the plug-in module's dynamic symbol table defines exactly
# DllLoadFactory, DllRegisterServer, DllUnregisterServer and OrvexGetInstance.
set -eu
module=$1
defined=$(nm -D --defined-only "$module" | awk '{print $NF}' | sort | tr '\n' ' ')
expected="DllLoadFactory DllRegisterServer DllUnregisterServer OrvexGetInstance "
if [ "$defined" != "$expected" ]; then
  echo "unexpected exports of $module:" >&2
  echo "  defined:  $defined" >&2
  echo "  expected: $expected" >&2
  exit 1
fi
echo "exports of $module: $defined"
