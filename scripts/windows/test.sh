#!/usr/bin/env bash
# The Windows program, built and tested on Linux, as root on Debian 12: installs the mingw-w64 and wine
# packages, cross-builds the Windows libraries from Debian's source packages (cached outside the clone,
# see build-deps.sh), cross-builds tray-dictation.exe and the Windows tests into build-windows/, and runs
# the tests under wine inside the stand-in desktop (Xvfb, tray host, PulseAudio).
#
# Environment: JOBS (parallel jobs, default: the cores, at most 4), TRAY_DICTATION_WIN_CACHE (the
# dependency cache's root, default /var/cache/tray-dictation-win).
set -euo pipefail
cd "$(dirname "$0")/../.."

cores=$(nproc)
export JOBS=${JOBS:-$(( cores < 4 ? cores : 4 ))}

step() { echo "windows: $* ($(date +%T))"; }

step "installing packages"
bash scripts/windows/install-deps.sh >/dev/null

step "building the Windows libraries"
prefix=$(bash scripts/windows/build-deps.sh | tail -n 1)

step "cross-building tray-dictation.exe and its tests"
cmake -S . -B build-windows -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64-x86_64.cmake \
  -DTRAY_DICTATION_WIN_PREFIX="$prefix" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DDICTATION_BUILD_BENCHMARKS=OFF >/dev/null
cmake --build build-windows -j"$JOBS"

step "testing under wine"
# A wine prefix of the build's own, made afresh for each run; no Mono or Gecko installers.
export WINEPREFIX=$PWD/build-windows/wineprefix WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
rm -rf "$WINEPREFIX"
cd build-windows
../tests/desktop-env.sh bash ../scripts/windows/run-wine-tests.sh
step "done"
