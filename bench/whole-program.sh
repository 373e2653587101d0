#!/usr/bin/env bash
# Measures the whole program's figures on one run and writes them into README.md (a benchmark, not a
# test: nothing here passes or fails on a number). Builds first if needed. About 17 minutes; --quick
# takes about 2 and skips the 10-minute recording.
#
#   bench/whole-program.sh [--quick] [--no-readme]
set -euo pipefail
cd "$(dirname "$0")/.."
readme=(--readme "$PWD/README.md")
quick=()
for arg in "$@"; do
  case $arg in
    --quick) quick=(--quick) ;;
    --no-readme) readme=() ;;
    *) echo "usage: $0 [--quick] [--no-readme]" >&2; exit 2 ;;
  esac
done
if [ ! -x build/tray-dictation ]; then
  cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo
  cmake --build build -j4 --target tray-dictation
fi
exec tests/desktop-env.sh python3 bench/whole_program.py --program build/tray-dictation "${quick[@]}" "${readme[@]}"
