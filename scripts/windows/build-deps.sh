#!/usr/bin/env bash
# Cross-builds the Windows (x86_64, mingw-w64 posix threads) libraries that tray-dictation.exe links
# statically, from Debian's own source packages: wxWidgets 3.2 for MSW, PortAudio (WMME and WASAPI),
# libFLAC and libcurl (HTTP only).
#
# Usage: build-deps.sh [library...]     (default: all four; names: wxwidgets portaudio flac curl)
# Prints nothing on standard output but the prefix, as its last line, so that callers can take it.
#
# The prefix lies outside the clone, in $TRAY_DICTATION_WIN_CACHE (default /var/cache/tray-dictation-win),
# in a folder named after the source packages' versions. Each library leaves a stamp holding the hash of
# its recipe; a library whose stamp matches is not built again, so a warm run takes seconds and a change
# to one recipe rebuilds that library alone. Without a cache the run simply builds everything.
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
jobs=${JOBS:-4}
host=x86_64-w64-mingw32
export CC=$host-gcc-posix CXX=$host-g++-posix
export AR=$host-ar RANLIB=$host-ranlib WINDRES=$host-windres STRIP=$host-strip

declare -A source_package=(
  [wxwidgets]=wxwidgets3.2 [portaudio]=portaudio19 [flac]=flac [curl]=curl
)
all_libraries=(wxwidgets portaudio flac curl)
# Files of this repository that a library's build reads; they are part of its recipe.
declare -A recipe_files=(
  [wxwidgets]="" [portaudio]="$here/portaudio-wasapi-mingw-w64.patch"
  [flac]="$here/../../cmake/mingw-w64-x86_64.cmake" [curl]=""
)

log() { echo "build-deps: $*" >&2; }

source_version() {
  apt-cache showsrc "$1" | awk '/^Version:/ { print $2 }' | sort -V | tail -n 1
}

# The cache folder is keyed on the versions of all four source packages.
key=""
for lib in "${all_libraries[@]}"; do
  version=$(source_version "${source_package[$lib]}")
  if [ -z "$version" ]; then
    log "no source package ${source_package[$lib]} (run scripts/windows/install-deps.sh first)"
    exit 1
  fi
  key+="${key:+_}${source_package[$lib]}-$version"
done
cache_root=${TRAY_DICTATION_WIN_CACHE:-/var/cache/tray-dictation-win}
prefix=$cache_root/$(echo "$key" | tr '+~:' '..-')
work=$prefix/work
mkdir -p "$prefix" "$work"

# Unpacks the named library's source package into $work/<library> and enters it.
unpack() {
  local lib=$1
  rm -rf "${work:?}/$lib" "$work/$lib.download"
  mkdir -p "$work/$lib.download"
  (cd "$work/$lib.download" && apt-get source --download-only "${source_package[$lib]}" >&2)
  dpkg-source --no-check -x "$work/$lib.download"/*.dsc "$work/$lib" >&2
  rm -rf "$work/$lib.download"
  cd "$work/$lib"
}

build_wxwidgets() {
  unpack wxwidgets
  mkdir build-msw && cd build-msw
  # Only base and core (with the taskbar icon and dialogs) are used. Debian's source carries no zlib,
  # libpng, libjpeg, libtiff or expat, so every feature that needs them is left out, SVG included.
  ../configure --host=$host --build="$(gcc -dumpmachine)" --prefix="$prefix" \
    --with-msw --disable-shared --enable-unicode --disable-debug_info \
    --with-regex=builtin --without-zlib --without-expat --without-libpng --without-libjpeg \
    --without-libtiff --without-liblzma --without-libcurl --without-opengl --without-nanosvg \
    --disable-svg --disable-xrc --disable-html --disable-htmlhelp --disable-webview \
    --disable-richtext --disable-stc --disable-aui --disable-ribbon --disable-propgrid \
    --disable-mediactrl --disable-debugreport --disable-sockets --disable-protocols --disable-url \
    --disable-fs_inet --disable-webrequest --disable-sound --disable-joystick \
    CFLAGS="-O2" CXXFLAGS="-O2" >&2
  make -j"$jobs" >&2
  make install >&2
}

build_portaudio() {
  unpack portaudio
  # mingw-w64 10 declares the WASAPI interfaces itself; PortAudio's own copies would shadow them.
  patch -p1 <"$here/portaudio-wasapi-mingw-w64.patch" >&2
  rm -r src/hostapi/wasapi/mingw-include
  ./configure --host=$host --build="$(gcc -dumpmachine)" --prefix="$prefix" \
    --disable-shared --enable-static --with-winapi=wmme,wasapi CFLAGS="-O2" >&2
  make -j"$jobs" >&2
  make install >&2
}

build_flac() {
  unpack flac
  cmake -S . -B build-msw -DCMAKE_TOOLCHAIN_FILE="$here/../../cmake/mingw-w64-x86_64.cmake" \
    -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX="$prefix" -DBUILD_SHARED_LIBS=OFF \
    -DBUILD_CXXLIBS=OFF -DBUILD_PROGRAMS=OFF -DBUILD_EXAMPLES=OFF -DBUILD_TESTING=OFF \
    -DBUILD_DOCS=OFF -DINSTALL_MANPAGES=OFF -DWITH_OGG=OFF -DWITH_STACK_PROTECTOR=OFF >&2
  cmake --build build-msw -j"$jobs" >&2
  cmake --install build-msw >&2
  # A static libFLAC must not be declared dllimport in our code; its CMake package says so, its
  # pkg-config file does not.
  sed -i 's|^Cflags: .*|& -DFLAC__NO_DLL|' "$prefix/lib/pkgconfig/flac.pc"
}

build_curl() {
  unpack curl
  # Plain HTTP is all the recognizer speaks: no TLS, no compression, no other protocol.
  ./configure --host=$host --build="$(gcc -dumpmachine)" --prefix="$prefix" \
    --disable-shared --enable-static --without-ssl --without-zlib --without-brotli --without-zstd \
    --without-libidn2 --without-libpsl --without-nghttp2 --without-librtmp --without-libssh2 \
    --without-libgsasl --disable-ftp --disable-file --disable-ldap --disable-ldaps --disable-rtsp \
    --disable-dict --disable-telnet --disable-tftp --disable-pop3 --disable-imap --disable-smb \
    --disable-smtp --disable-gopher --disable-mqtt --disable-manual --disable-docs \
    --disable-ntlm --disable-alt-svc --disable-hsts CFLAGS="-O2" >&2
  make -C lib -j"$jobs" >&2
  make -C lib install >&2
  make -C include install >&2
  make install-pkgconfigDATA >&2
}

wanted=("$@")
[ ${#wanted[@]} -eq 0 ] && wanted=("${all_libraries[@]}")
for lib in "${wanted[@]}"; do
  if [ -z "${source_package[$lib]:-}" ]; then
    log "unknown library '$lib' (known: ${all_libraries[*]})"
    exit 1
  fi
  # The recipe is the build function itself plus the files it reads from this folder.
  # shellcheck disable=SC2086  # the list is split on purpose
  recipe=$( { declare -f unpack "build_$lib"; cat /dev/null ${recipe_files[$lib]}; } | sha256sum | cut -c1-16)
  stamp=$prefix/.built-$lib
  # Two runs at once must not build the same library; the second waits and then finds it built.
  exec 9>"$prefix/.lock-$lib"
  flock 9
  if [ -f "$stamp" ] && [ "$(cat "$stamp")" = "$recipe" ]; then
    log "$lib: up to date"
    continue
  fi
  log "$lib: building (${source_package[$lib]} $(source_version "${source_package[$lib]}"))"
  start=$(date +%s)
  ( "build_$lib" )
  echo "$recipe" >"$stamp"
  rm -rf "${work:?}/$lib"
  log "$lib: built in $(( $(date +%s) - start )) s"
  exec 9>&-
done

# nlohmann-json is header-only: Debian's headers and CMake package files serve, copied into the prefix
# so that the cross build finds them without seeing the rest of /usr/include.
rm -rf "$prefix/include/nlohmann" "$prefix/share/cmake/nlohmann_json"
mkdir -p "$prefix/include" "$prefix/share/cmake"
cp -r /usr/include/nlohmann "$prefix/include/"
cp -r /usr/share/cmake/nlohmann_json "$prefix/share/cmake/"
echo "$prefix"
