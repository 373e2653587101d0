#!/usr/bin/env bash
# Runs the Windows tests of the current build folder under wine; called by test.sh inside
# tests/desktop-env.sh, with WINEPREFIX set. Ends this prefix's wine processes (its wineserver,
# desktop process and any program a failed test left behind) before the desktop goes away.
set -uo pipefail

stop_wine() { wineserver -k 2>/dev/null; timeout 30 wineserver -w 2>/dev/null; }
trap stop_wine EXIT

# The first start of a prefix builds it (about 20 s); done once here, not inside a timed test.
timeout 120 wineboot --init >/dev/null 2>&1 || { echo "wineboot failed" >&2; exit 1; }
timeout 60 wineserver -w 2>/dev/null

# One at a time: the tests share the desktop's keyboard focus and injected input.
ctest --output-on-failure --timeout 120 "$@"
