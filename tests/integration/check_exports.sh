#!/usr/bin/env bash
# The shared library exports exactly the eight names of its two interfaces, and nothing else.
set -euo pipefail
lib="$1"
expected="CreateQuillonInstance Connect Disconnect GetUserParameter SendXMLMessage SetUserParameter Start Stop"
actual=$(nm -D --defined-only "$lib" | awk '$2 ~ /^[TtWwDdBbRrVvuiI]$/ {print $3}' | sed 's/@.*//' |
         grep -v '^QUILLON_1$' | sort -u | tr '\n' ' ' | sed 's/ $//')
want=$(echo "$expected" | tr ' ' '\n' | sort | tr '\n' ' ' | sed 's/ $//')
if [ "$actual" != "$want" ]; then
  echo "exported: $actual"
  echo "expected: $want"
  exit 1
fi
echo "exports ok: $actual"
