#!/usr/bin/env bash
# tvhost.exe --register writes "Orvex" = "TvOrvex.dll" under the host's key in
# Wine's HKEY_LOCAL_MACHINE, as Wine's own reg tool sees it; --unregister removes it.
# usage: registry_query.sh WINE TVHOST_EXE
set -euo pipefail
wine=$1 tvhost=$2
key='HKEY_LOCAL_MACHINE\Software\Harlow\Terravue 2\Image Formats'
query() { "$wine" reg query "$key" /v Orvex 2>/dev/null | tr -d '\r'; }

"$wine" "$tvhost" --register >/dev/null
if ! query | grep -Eq '^ *Orvex +REG_SZ +TvOrvex\.dll$'; then
  echo "registry_query: after --register, reg query shows:" >&2
  query >&2 || true
  exit 1
fi
"$wine" "$tvhost" --unregister >/dev/null
if query | grep -q Orvex; then
  echo "registry_query: the value is still there after --unregister" >&2
  exit 1
fi
"$wine" reg query "$key" >/dev/null 2>&1 || { echo "registry_query: the key itself went away" >&2; exit 1; }
echo "registry_query: registered and unregistered in Wine's registry"
