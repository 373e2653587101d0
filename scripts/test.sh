#!/usr/bin/env bash
# Installs what is needed, builds, and runs every test inside the stand-in desktop (a private X server,
# tray host and PulseAudio server): first a plain build, then the whole suite under AddressSanitizer and
# UndefinedBehaviorSanitizer, then the threaded parts under ThreadSanitizer. As root, on Debian 12.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/install-deps.sh

echo "=== source formatting (.clang-format)"
git ls-files -z '*.cpp' '*.h' | xargs -0 clang-format --dry-run --Werror

jobs=$(nproc)
# The tests that drive the display share one keyboard, focus and tray, and their timing suffers under a
# loaded machine: they run one at a time, after the others have run in parallel.
run_tests() {  # run_tests BUILD_DIR [CTEST_ARGS...]
  local dir=$1; shift
  (cd "$dir" && ../tests/desktop-env.sh bash -c '
    jobs=$1; shift
    ctest --output-on-failure -j"$jobs" --timeout 300 -LE desktop "$@"; parallel=$?
    ctest --output-on-failure --timeout 300 -L desktop "$@"; serial=$?
    exit $(( parallel || serial ))' run_tests "$jobs" "$@")
}

echo "=== plain build"
cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo
cmake --build build -j"$jobs"
run_tests build

echo "=== the whole program as a user meets it"
# A desktop of its own, apart from the unit tests: these tests press global keys and own the microphone.
(cd build && ../tests/desktop-env.sh python3 ../tests/e2e/run_e2e.py --program ./tray-dictation)

echo "=== fuzzing the settings loader and the answer parser"
# Each target for a bounded time (seconds), with clang and libFuzzer under ASan and UBSan.
bash fuzz/run.sh "${DICTATION_FUZZ_SECONDS:-120}"

echo "=== AddressSanitizer + UndefinedBehaviorSanitizer"
cmake -S . -B build-asan -DCMAKE_BUILD_TYPE=Debug -DDICTATION_SANITIZE=address,undefined
cmake --build build-asan -j"$jobs"
UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1 run_tests build-asan

echo "=== ThreadSanitizer"
cmake -S . -B build-tsan -DCMAKE_BUILD_TYPE=Debug -DDICTATION_SANITIZE=thread
cmake --build build-tsan -j"$jobs"
# The test programs labelled "threaded". The X11 backend's tests are left out, and mutex reports are off:
# Xlib's and GLib's own locking is not instrumented and confuses the tool.
TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1:report_mutex_bugs=0 \
  run_tests build-tsan -L threaded

echo "=== Windows (cross-built, tested under wine)"
bash scripts/windows/test.sh
