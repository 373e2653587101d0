#!/usr/bin/env bash
# Installs what is needed, builds, and starts tray-dictation from the build folder. As root, on Debian 12.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/install-deps.sh
cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo
cmake --build build -j"$(nproc)"
cd build
exec ./tray-dictation
