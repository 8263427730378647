#!/usr/bin/env bash
# Runs scripts/demo's flow without a terminal, on the programs of an existing build folder, and
# checks that the demo's exit code is the client's: 0 after a full metadata download from the test
# decoder the demo started, 2 when the port typed is not a number.
# usage: demo_test.sh <source folder> <build folder>
set -uo pipefail
root="$1"
export BUILD_DIR="$2" QUILLON_DEMO_PREBUILT=1
fail() { echo "demo_test: $*" >&2; exit 1; }

# A port that is not a number: the client gives up at once.
out="$(printf 'm\n127.0.0.1\nnot-a-port\n' | timeout 120 "$root/scripts/demo" 2>&1)"
status=$?
[ "$status" -eq 2 ] || fail "non-numeric port: exit code $status, expected 2; output:"$'\n'"$out"
grep -q "QuillonCTest ended with exit code 2" <<<"$out" || fail "no closing line for exit code 2"

# The real port, read from the demo's own instructions, then a full metadata download.
coproc DEMO { timeout 120 "$root/scripts/demo" 2>&1; }
# bash forgets a coprocess's names once it ends: keep the pid and the two ends.
demo_pid=$DEMO_PID
exec {from_demo}<&"${DEMO[0]}" {to_demo}>&"${DEMO[1]}"
port=""
transcript=""
while IFS= read -r -t 60 line <&"$from_demo"; do
  transcript+="$line"$'\n'
  if [[ "$line" =~ ^The\ test\ decoder\ listens\ on\ 127\.0\.0\.1,\ port\ ([0-9]+)\.$ ]]; then
    port="${BASH_REMATCH[1]}"
    break
  fi
done
[ -n "$port" ] || fail "the demo named no port; output:"$'\n'"$transcript"
printf 'm\n127.0.0.1\n%s\n' "$port" >&"$to_demo"
exec {to_demo}>&- {DEMO[1]}>&-
transcript+="$(cat <&"$from_demo")"
wait "$demo_pid"
status=$?
[ "$status" -eq 0 ] || fail "metadata download: exit code $status, expected 0; output:"$'\n'"$transcript"
grep -qE "(^|: )Connected$" <<<"$transcript" || fail "no Connected line; output:"$'\n'"$transcript"
grep -q "received metadata: code-list" <<<"$transcript" || fail "no code list; output:"$'\n'"$transcript"
grep -q "QuillonCTest ended with exit code 0" <<<"$transcript" || fail "no closing line for exit code 0"
echo "demo_test: both runs ended with the client's exit code"
