#!/usr/bin/env bash
# Installs everything needed to build, run and test tray-dictation on Debian 12, as root.
# When every package is there already it does nothing, and needs neither root nor the archive.
set -euo pipefail
source "$(dirname "$0")/installed.sh"

packages=(
  # toolchain
  build-essential cmake pkg-config clang libclang-rt-14-dev clang-format
  # libraries the program links
  libwxgtk3.2-dev portaudio19-dev libsndfile1-dev libcurl4-openssl-dev libflac-dev
  nlohmann-json3-dev libx11-dev libxtst-dev libxi-dev libasound2-dev libjack-jackd2-dev
  # tests
  googletest libgtest-dev libgmock-dev
  # a headless desktop and sound server for the tests
  xvfb x11-utils xdotool trayer xterm pulseaudio pulseaudio-utils libasound2-plugins
  espeak-ng sox flac imagemagick icoutils
  # whole-program tests (Python, standard library only) and the fuzz targets (clang 16 + libFuzzer)
  python3 e2fsprogs clang-16 libclang-rt-16-dev
)

if all_installed "${packages[@]}"; then
  exit 0
fi
if [ "$(id -u)" -ne 0 ]; then
  echo "install-deps.sh: run as root (it calls apt-get)" >&2
  exit 1
fi

export DEBIAN_FRONTEND=noninteractive
apt-get update
apt-get install -y --no-install-recommends "${packages[@]}"
