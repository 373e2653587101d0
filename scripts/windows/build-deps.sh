#!/usr/bin/env bash
# Cross-builds the Windows (x86_64, mingw-w64 posix threads) libraries that tray-dictation.exe links
# statically, from Debian's own source packages: wxWidgets 3.2 for MSW, PortAudio (WMME and WASAPI),
# libFLAC and libcurl (HTTP only).
#
# GoogleTest for the Windows tests comes from Debian's googletest package (its sources in /usr/src).
#
# Usage: build-deps.sh [library...]     (default: all; names: wxwidgets portaudio flac curl googletest)
# Prints nothing on standard output but the prefix, as its last line, so that callers can take it; each
# library's build output goes to <prefix>/logs/<library>.log (its end is shown when the build fails).
#
# The prefix lies outside the clone, in $TRAY_DICTATION_WIN_CACHE (default /var/cache/tray-dictation-win),
# in a folder named after the source packages' versions. Each library leaves a stamp holding the hash of
# its recipe; a library whose stamp matches is not built again, so a warm run takes seconds and a change
# to one recipe rebuilds that library alone. Without a cache the run simply builds everything.
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
toolchain=$(cd "$here/../../cmake" && pwd)/mingw-w64-x86_64.cmake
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
  [flac]="$toolchain" [curl]="$toolchain" [googletest]="$toolchain"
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
  # dpkg-source leaves a copy of the upstream tarball beside the tree.
  rm -rf "$work/$lib.download" "$work"/*.orig.tar.*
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
  # The library alone: "make" would also link every example and test program.
  make -j"$jobs" lib/libportaudio.la >&2
  make install >&2
}

build_flac() {
  unpack flac
  cmake -S . -B build-msw -DCMAKE_TOOLCHAIN_FILE="$toolchain" \
    -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX="$prefix" -DBUILD_SHARED_LIBS=OFF \
    -DBUILD_CXXLIBS=OFF -DBUILD_PROGRAMS=OFF -DBUILD_EXAMPLES=OFF -DBUILD_TESTING=OFF \
    -DBUILD_DOCS=OFF -DINSTALL_MANPAGES=OFF -DWITH_OGG=OFF -DWITH_STACK_PROTECTOR=OFF >&2
  cmake --build build-msw -j"$jobs" >&2
  cmake --install build-msw >&2
  # A static libFLAC must not be declared dllimport in our code; its CMake package says so, its
  # pkg-config file does not.
  sed -i 's|^Cflags: .*|& -DFLAC__NO_DLL|' "$prefix/lib/pkgconfig/flac.pc"
}

build_googletest() {
  cmake -S /usr/src/googletest -B "$work/googletest" -DCMAKE_TOOLCHAIN_FILE="$toolchain" \
    -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX="$prefix" -DBUILD_GMOCK=ON -DINSTALL_GTEST=ON >&2
  cmake --build "$work/googletest" -j"$jobs" >&2
  cmake --install "$work/googletest" >&2
}

build_curl() {
  unpack curl
  # Plain HTTP is all the recognizer speaks: no TLS, no compression, no other protocol. The CMake build
  # (unlike autotools) installs a CMake package whose target carries CURL_STATICLIB and the system libraries.
  cmake -S . -B build-msw -DCMAKE_TOOLCHAIN_FILE="$toolchain" -DCMAKE_BUILD_TYPE=Release \
    -DCMAKE_INSTALL_PREFIX="$prefix" -DBUILD_SHARED_LIBS=OFF -DBUILD_CURL_EXE=OFF -DBUILD_TESTING=OFF \
    -DHTTP_ONLY=ON -DCURL_USE_OPENSSL=OFF -DCURL_USE_SCHANNEL=OFF -DCURL_ZLIB=OFF -DCURL_BROTLI=OFF \
    -DCURL_ZSTD=OFF -DUSE_LIBIDN2=OFF -DUSE_NGHTTP2=OFF -DCURL_USE_LIBSSH2=OFF -DCURL_USE_LIBSSH=OFF \
    -DCURL_USE_GSSAPI=OFF -DCURL_DISABLE_LDAP=ON -DCURL_DISABLE_NTLM=ON -DCURL_DISABLE_ALTSVC=ON \
    -DCURL_DISABLE_HSTS=ON -DENABLE_MANUAL=OFF -DENABLE_UNIX_SOCKETS=OFF >&2
  cmake --build build-msw -j"$jobs" >&2
  cmake --install build-msw >&2
}

wanted=("$@")
[ ${#wanted[@]} -eq 0 ] && wanted=("${all_libraries[@]}" googletest)
for lib in "${wanted[@]}"; do
  if [ "$lib" = googletest ]; then
    version="googletest $(dpkg-query -W -f '${Version}' googletest)"
  elif [ -n "${source_package[$lib]:-}" ]; then
    version="${source_package[$lib]} $(source_version "${source_package[$lib]}")"
  else
    log "unknown library '$lib' (known: ${all_libraries[*]} googletest)"
    exit 1
  fi
  # The recipe is the build function itself plus the files it reads from this folder.
  # shellcheck disable=SC2086  # the list is split on purpose
  recipe=$( { echo "$version"; declare -f unpack "build_$lib"; cat /dev/null ${recipe_files[$lib]}; } | sha256sum | cut -c1-16)
  stamp=$prefix/.built-$lib
  # Two runs at once must not build the same library; the second waits and then finds it built.
  exec 9>"$prefix/.lock-$lib"
  flock 9
  if [ -f "$stamp" ] && [ "$(cat "$stamp")" = "$recipe" ]; then
    log "$lib: up to date"
    continue
  fi
  log "$lib: building ($version), log in $prefix/logs/$lib.log"
  start=$(date +%s)
  mkdir -p "$prefix/logs"
  # Not in a condition: that would switch errexit off inside the build too.
  set +e
  ( set -e; "build_$lib" ) 2>"$prefix/logs/$lib.log"
  status=$?
  set -e
  if [ "$status" -ne 0 ]; then
    tail -n 60 "$prefix/logs/$lib.log" >&2
    log "$lib: build failed (status $status); the whole log is $prefix/logs/$lib.log"
    exit 1
  fi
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
