#!/usr/bin/env bash
# The shared library builds none of its objects on first use. A function-local static is half-built
# for as long as its first use runs, and a fork in that time leaves the child a guard that nothing
# there ever finishes; the library's process-wide objects are built while it loads instead.
set -euo pipefail
lib="$1"
if nm -D --undefined-only "$lib" | grep -q '__cxa_guard_acquire'; then
  echo "the library builds objects on first use:"
  nm -C "$lib" | grep 'guard variable for' || echo "(no symbol table to name them)"
  exit 1
fi
echo "no object built on first use"
