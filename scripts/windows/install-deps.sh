#!/usr/bin/env bash
# Installs the Windows cross-build and test tools on Debian 12, as root, and enables source entries
# for the archive that is already configured, so that the Windows libraries can be built from Debian's
# own source packages. When all of that is there already it does nothing, and needs neither root nor
# the archive.
set -euo pipefail
source "$(dirname "$0")/../installed.sh"

packages=(
  # the cross-compilers (the -posix variants: std::thread and std::mutex need winpthreads)
  g++-mingw-w64-x86-64-posix gcc-mingw-w64-x86-64-posix binutils-mingw-w64-x86-64 mingw-w64-x86-64-dev
  # building the dependencies from source packages
  dpkg-dev make cmake pkg-config nlohmann-json3-dev
  # running and testing the program: wine, GoogleTest's sources, and the stand-in desktop's tools
  wine wine64 googletest xvfb x11-utils xdotool trayer pulseaudio pulseaudio-utils sox
)

src_list=/etc/apt/sources.list.d/tray-dictation-src.sources
if [ -f "$src_list" ] && all_installed "${packages[@]}"; then
  exit 0
fi
if [ "$(id -u)" -ne 0 ]; then
  echo "windows/install-deps.sh: run as root (it calls apt-get)" >&2
  exit 1
fi

# deb-src twins of every deb entry in the deb822 source files of the configured archive.
if [ ! -f "$src_list" ]; then
  tmp=$(mktemp)
  for f in /etc/apt/sources.list.d/*.sources; do
    [ "$f" = "$src_list" ] && continue
    awk 'BEGIN { RS = ""; ORS = "\n\n" }
         /(^|\n)URIs: *https?:\/\/deb\.debian\.org\// && /(^|\n)Types: *deb( |\n|$)/ {
           sub(/Types: *deb/, "Types: deb-src"); print }' "$f" >>"$tmp"
  done
  if [ ! -s "$tmp" ]; then
    echo "windows/install-deps.sh: found no Debian archive entries to mirror as deb-src" >&2
    rm -f "$tmp"
    exit 1
  fi
  install -m 644 "$tmp" "$src_list"
  rm -f "$tmp"
fi

export DEBIAN_FRONTEND=noninteractive
apt-get update
apt-get install -y --no-install-recommends "${packages[@]}"
