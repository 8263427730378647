#!/usr/bin/env bash
# Installs the build into a temporary prefix and builds two tiny hosts (C and C++) against that
# tree alone, once through find_package and once through pkg-config; each of the four programs
# then fetches the code list from the test decoder program.
#
# usage: consume.sh BUILD_DIR DECODER_PROGRAM CC CXX GENERATOR [EXTRA_FLAGS]
# EXTRA_FLAGS go to every compile and link (a sanitizer build's hosts need its runtime).
set -euo pipefail

build="$1"
decoder_program="$2"
cc="$3"
cxx="$4"
generator="$5"
flags="${6:-}"
here="$(cd "$(dirname "$0")" && pwd)"

work="$(mktemp -d)"
decoder_pid=""
cleanup() {
    if [ -n "$decoder_pid" ]; then
        kill "$decoder_pid" 2>/dev/null || true
        wait "$decoder_pid" 2>/dev/null || true
    fi
    rm -rf "$work"
}
trap cleanup EXIT

fail() {
    echo "consume.sh: $*" >&2
    exit 1
}

prefix="$work/prefix"
cmake --install "$build" --prefix "$prefix" >/dev/null

# The installed tree: headers, the library with its SONAME chain, both package descriptions.
pcfile="$(find "$prefix" -name quillon.pc -path '*/pkgconfig/*')"
[ -n "$pcfile" ] || fail "no quillon.pc installed"
libdir="$(dirname "$(dirname "$pcfile")")"
for f in "$prefix/include/quillon/quillon.h" "$prefix/include/quillon/quilloncpp.h" \
    "$libdir/libquillon.so.1.0.0" "$libdir/cmake/Quillon/QuillonConfig.cmake" \
    "$libdir/cmake/Quillon/QuillonConfigVersion.cmake" "$libdir/cmake/Quillon/QuillonTargets.cmake"; do
    [ -f "$f" ] || fail "missing $f"
done
[ "$(readlink "$libdir/libquillon.so")" = "libquillon.so.1" ] || fail "libquillon.so does not point to libquillon.so.1"
[ "$(readlink "$libdir/libquillon.so.1")" = "libquillon.so.1.0.0" ] || fail "libquillon.so.1 does not point to the library"
soname="$(objdump -p "$libdir/libquillon.so.1.0.0" | awk '$1 == "SONAME" { print $2 }')"
[ "$soname" = "libquillon.so.1" ] || fail "SONAME is '$soname'"
if find "$prefix" -name '*.a' | grep -q .; then
    fail "a static archive was installed"
fi

# By find_package: a project that knows nothing but the prefix.
cmake -S "$here/host" -B "$work/by-cmake" -G "$generator" -DCMAKE_PREFIX_PATH="$prefix" \
    -DCMAKE_C_COMPILER="$cc" -DCMAKE_CXX_COMPILER="$cxx" -DCMAKE_C_FLAGS="$flags" \
    -DCMAKE_CXX_FLAGS="$flags" -DCMAKE_EXE_LINKER_FLAGS="$flags" >/dev/null
cmake --build "$work/by-cmake" >/dev/null

# By pkg-config: plain compiler calls with what the .pc file says, found through the prefix alone.
export PKG_CONFIG_PATH="$(dirname "$pcfile")"
[ "$(pkg-config --modversion quillon)" = "1.0.0" ] || fail "pkg-config reports version $(pkg-config --modversion quillon)"
mkdir -p "$work/by-pc"
# shellcheck disable=SC2046,SC2086
"$cc" -std=c11 -Wall -Wextra -Werror $flags -o "$work/by-pc/c_host" "$here/host/host.c" $(pkg-config --cflags --libs quillon)
# shellcheck disable=SC2046,SC2086
"$cxx" -std=c++11 -Wall -Wextra -Werror $flags -o "$work/by-pc/cpp_host" "$here/host/host.cpp" $(pkg-config --cflags --libs quillon)

# The decoder prints "listening on 127.0.0.1:PORT" first. The file exists before the loop reads it:
# the background job's own redirection may come later on a loaded machine.
: > "$work/decoder.out"
"$decoder_program" >> "$work/decoder.out" 2>&1 &
decoder_pid=$!
port=""
for _ in $(seq 300); do
    port="$(sed -n 's/^listening on 127\.0\.0\.1:\([0-9][0-9]*\)$/\1/p' "$work/decoder.out")"
    [ -n "$port" ] && break
    kill -0 "$decoder_pid" 2>/dev/null || fail "the decoder ended: $(cat "$work/decoder.out")"
    sleep 0.1
done
[ -n "$port" ] || fail "the decoder did not say where it listens"

# The pkg-config builds find the library through the installed library folder only; the CMake
# builds carry its path themselves.
for host in by-cmake/c_host by-cmake/cpp_host by-pc/c_host by-pc/cpp_host; do
    if [ "${host#by-pc/}" != "$host" ]; then
        env LD_LIBRARY_PATH="$libdir" "$work/$host" 127.0.0.1 "$port" || fail "$host failed"
    else
        "$work/$host" 127.0.0.1 "$port" || fail "$host failed"
    fi
    # The library the host really loaded is the installed one.
    if [ "${host#by-pc/}" != "$host" ]; then
        loaded="$(env LD_LIBRARY_PATH="$libdir" ldd "$work/$host" | awk '$1 == "libquillon.so.1" { print $3 }')"
    else
        loaded="$(ldd "$work/$host" | awk '$1 == "libquillon.so.1" { print $3 }')"
    fi
    [ "$(readlink -f "$loaded")" = "$(readlink -f "$libdir/libquillon.so.1.0.0")" ] || fail "$host loads $loaded"
done
echo "consume.sh: four hosts built against the installed tree talked to the decoder"
