#!/usr/bin/env bash
# A host that loads with immediate binding refuses a plug-in whose shared
# object leaves symbols undefined; ldd -r lists them.
set -euo pipefail
bundle="$1"
so=$(find "$bundle" -name '*.so' | head -n 1)
[ -n "$so" ] || { echo "no shared object in $bundle"; exit 1; }
report=$(ldd -r "$so" 2>&1)
if grep -q 'undefined symbol' <<<"$report"; then
    grep 'undefined symbol' <<<"$report"
    exit 1
fi
echo "$so: no undefined symbols"
