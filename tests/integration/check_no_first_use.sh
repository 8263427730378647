#!/usr/bin/env bash
# The shared library builds none of its objects on first use. A function-local static is half-built
# for as long as its first use runs, and a fork in that time leaves the child a guard that nothing
# there ever finishes; the library's process-wide objects are built while it loads instead.
set -euo pipefail
lib="$1"
# nm's whole output is taken before it is searched: a search that stopped reading at the match
# would leave nm to die of SIGPIPE, and under pipefail the pipeline would then read as no match.
if ! imports="$(nm -D --undefined-only "$lib")"; then
  echo "nm could not read the imports of $lib"
  exit 1
fi
if [[ "$imports" == *__cxa_guard_acquire* ]]; then
  echo "the library builds objects on first use:"
  symbols="$(nm -C "$lib" 2>/dev/null || true)"
  grep 'guard variable for' <<<"$symbols" || echo "(no symbol table to name them)"
  exit 1
fi
echo "no object built on first use"
