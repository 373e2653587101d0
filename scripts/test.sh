#!/usr/bin/env bash
# Installs what is needed, builds, and runs every test inside the stand-in desktop. As root, on Debian 12.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/install-deps.sh
jobs=$(nproc)

cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo
cmake --build build -j"$jobs"
(cd build && ../tests/desktop-env.sh ctest --output-on-failure -j"$jobs" --timeout 300)
