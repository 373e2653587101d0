#!/usr/bin/env bash
# Installs what is needed, builds, and runs every test inside the stand-in desktop. As root, on Debian 12.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/install-deps.sh
jobs=$(nproc)

cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo
cmake --build build -j"$jobs"
(cd build && ../tests/desktop-env.sh ctest --output-on-failure -j"$jobs" --timeout 300)

# --- The whole program as a user meets it, then its input readers under the fuzzer -----------------------
# A desktop of its own, apart from the unit tests: these tests press global keys and own the microphone.
(cd build && ../tests/desktop-env.sh python3 ../tests/e2e/run_e2e.py --program ./tray-dictation)
# Each fuzz target for a bounded time (seconds), under AddressSanitizer and UndefinedBehaviorSanitizer.
bash fuzz/run.sh "${DICTATION_FUZZ_SECONDS:-120}"
