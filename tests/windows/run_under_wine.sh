#!/usr/bin/env bash
# ctest's launcher for the Windows test programs: runs one under wine and passes its output on once it
# has ended. The wineserver and desktop process that a wine start may leave behind for a while inherit
# its output; writing to a file keeps them from holding ctest's pipe open, which ctest would wait for.
set -uo pipefail
output=$(mktemp)
wine "$@" >"$output" 2>&1 </dev/null &
program=$!
trap 'kill "$program" 2>/dev/null; cat "$output"; rm -f "$output"; exit 124' TERM INT
wait "$program"
status=$?
cat "$output"
rm -f "$output"
exit $status
