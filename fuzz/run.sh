#!/usr/bin/env bash
# Builds the fuzz targets with clang and libFuzzer (AddressSanitizer + UndefinedBehaviorSanitizer) and
# runs each for a bounded time. Fails on any crash, leak, sanitizer report or hang (an input that takes
# more than 10 s).
#
#   fuzz/run.sh [SECONDS_PER_TARGET]          default 60
#   DICTATION_SOURCE_DIR=/other/tree fuzz/run.sh   fuzz another checkout's sources
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
seconds=${1:-60}
source_dir=${DICTATION_SOURCE_DIR:-$(dirname "$here")}
build=${FUZZ_BUILD_DIR:-$source_dir/build-fuzz}
clangxx=$(command -v clang++-16 || true)
if [ -z "$clangxx" ]; then
  echo "fuzz/run.sh: clang++-16 is missing (scripts/install-deps.sh installs it)" >&2
  exit 1
fi

cmake -S "$here" -B "$build" -DCMAKE_CXX_COMPILER="$clangxx" -DDICTATION_SOURCE_DIR="$source_dir" >/dev/null
cmake --build "$build" -j4

# On tmpfs when there is one: the settings loader writes and syncs a file for every input.
scratch_base=/tmp
[ -d /dev/shm ] && [ -w /dev/shm ] && scratch_base=/dev/shm
work=$(mktemp -d "$scratch_base/dictation-fuzz.XXXXXX")
trap 'rm -rf "$work"' EXIT
status=0
for target in settings_loader answer_parser; do
  binary=$build/${target}_fuzzer
  if [ ! -x "$binary" ]; then
    echo "fuzz/run.sh: $binary was not built" >&2
    status=1
    continue
  fi
  mkdir -p "$work/$target/corpus" "$work/$target/artifacts"
  cp "$here/corpus/$target/"* "$work/$target/corpus/"
  echo "== $target: $seconds s"
  # Each input gets its own temporary folder through TMPDIR (the settings loader writes a file).
  if ! TMPDIR="$work/$target" UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
       ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 \
       "$binary" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -max_len=16384 \
                 -dict="$here/json.dict" -artifact_prefix="$work/$target/artifacts/" -print_final_stats=1 \
                 "$work/$target/corpus" >"$work/$target/log" 2>&1; then
    status=1
    echo "fuzz/run.sh: $target FAILED; its log ends:" >&2
    tail -n 60 "$work/$target/log" >&2
    for artifact in "$work/$target/artifacts/"*; do
      [ -e "$artifact" ] || continue
      echo "input $(basename "$artifact") (base64): $(base64 -w0 "$artifact")" >&2
    done
  else
    grep -E "^(#[0-9]+.*DONE|stat::number_of_executed_units|stat::peak_rss_mb)" "$work/$target/log" || true
  fi
done
exit $status
