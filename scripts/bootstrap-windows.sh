#!/usr/bin/env bash
# Everything the 32-bit Windows build and its Wine tests need, made from Debian packages:
#   - the i686 MinGW-w64 cross compiler (POSIX thread model: std::thread, std::mutex), zlib for
#     MinGW, jsmn's header, GoogleTest's sources, Wine for 32-bit programs (i386 architecture);
#   - mbedtls 2.28.3 and jsoncpp 1.9.5 from their Debian source packages, and GoogleTest,
#     cross-built with cmake/toolchain-i686-mingw32.cmake into a cache folder outside the tree.
# The cache is keyed by the versions and reused when present, so a warm run does nothing.
#
#   scripts/bootstrap-windows.sh            install what is missing, build what is not cached
#   scripts/bootstrap-windows.sh --prefix   print the cache prefix (no installing, no building)
#
# TARN_WIN_CACHE (default /var/cache/tarncloud-win) chooses the cache folder.
# Exits 3 when the toolchain or Wine cannot be installed on this machine.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)

mbedtls_version=2.28.3
jsoncpp_version=1.9.5
cache=${TARN_WIN_CACHE:-/var/cache/tarncloud-win}
# Bump the trailing revision when the way the dependencies are built changes.
prefix=$cache/i686-w64-mingw32-mbedtls$mbedtls_version-jsoncpp$jsoncpp_version-r1

if [[ "${1:-}" == "--prefix" ]]; then
  echo "$prefix"
  exit 0
fi

jobs=${JOBS:-$(nproc)}
as_root=()
if [[ $(id -u) -ne 0 ]]; then
  as_root=(sudo)
fi
export DEBIAN_FRONTEND=noninteractive

installed() {
  [[ "$(dpkg-query -W -f='${Status}' "$1" 2>/dev/null || true)" == "install ok installed" ]]
}

updated=0
apt_update() {
  if [[ $updated -eq 0 ]]; then
    "${as_root[@]}" apt-get update -q || return 1
    updated=1
  fi
}

# ---- packages ------------------------------------------------------------------------------

packages=(
  cmake ninja-build pkg-config dpkg-dev binutils
  gcc-mingw-w64-i686-posix g++-mingw-w64-i686-posix binutils-mingw-w64-i686 mingw-w64-i686-dev
  libz-mingw-w64-dev libjsmn-dev googletest
  mosquitto openssl python3
)
wine_packages=(wine wine32:i386)

if ! dpkg --print-foreign-architectures | grep -qx i386; then
  echo "bootstrap-windows: adding the i386 architecture for Wine"
  if ! "${as_root[@]}" dpkg --add-architecture i386; then
    echo "bootstrap-windows: cannot add the i386 architecture that Wine needs" >&2
    exit 3
  fi
  updated=0
fi

missing=()
for pkg in "${packages[@]}" "${wine_packages[@]}"; do
  installed "$pkg" || missing+=("$pkg")
done
if [[ ${#missing[@]} -gt 0 ]]; then
  echo "bootstrap-windows: installing ${missing[*]}"
  if ! apt_update || ! "${as_root[@]}" apt-get install -y -q --no-install-recommends "${missing[@]}"; then
    echo "bootstrap-windows: could not install ${missing[*]}" >&2
    exit 3
  fi
fi

# ---- source packages -------------------------------------------------------------------------

# apt-get source needs deb-src entries; add them beside the binary ones when there are none.
have_deb_src() {
  grep -rqsE '^(deb-src|Types:.*deb-src)' /etc/apt/sources.list /etc/apt/sources.list.d/
}
if ! have_deb_src; then
  echo "bootstrap-windows: adding deb-src entries"
  src_list=/etc/apt/sources.list.d/tarncloud-deb-src.sources
  if [[ -f /etc/apt/sources.list.d/debian.sources ]]; then
    sed -E 's/^Types:.*/Types: deb-src/' /etc/apt/sources.list.d/debian.sources |
      "${as_root[@]}" tee "$src_list" >/dev/null
  elif [[ -f /etc/apt/sources.list ]]; then
    grep -E '^deb ' /etc/apt/sources.list | sed -E 's/^deb /deb-src /' |
      "${as_root[@]}" tee /etc/apt/sources.list.d/tarncloud-deb-src.list >/dev/null
  fi
  updated=0
fi

toolchain=$root/cmake/toolchain-i686-mingw32.cmake
"${as_root[@]}" mkdir -p "$prefix"
work=$(mktemp -d /tmp/tarncloud-win-deps.XXXXXX)
trap 'rm -rf "$work"' EXIT

# fetch_source SOURCE_PACKAGE VERSION: unpacks the Debian source package (patches applied) in
# $work and prints the folder.
fetch_source() {
  local package=$1 version=$2
  (cd "$work" && apt-get source -q "$package" >&2)
  local folder
  folder=$(find "$work" -maxdepth 1 -type d -name "$package-$version*" | head -n 1)
  if [[ -z "$folder" ]]; then
    echo "bootstrap-windows: the Debian source of $package is not version $version" >&2
    ls "$work" >&2
    exit 1
  fi
  echo "$folder"
}

# cross_build NAME SOURCE_DIR CMAKE_ARGS...: configure, build and install into the prefix.
cross_build() {
  local name=$1 source_dir=$2
  shift 2
  cmake -S "$source_dir" -B "$work/build-$name" -G Ninja -DCMAKE_TOOLCHAIN_FILE="$toolchain" \
    -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX="$prefix" -DTARN_WIN_PREFIX="$prefix" "$@"
  cmake --build "$work/build-$name" -j "$jobs"
  "${as_root[@]}" cmake --install "$work/build-$name"
}

if [[ ! -f "$prefix/.mbedtls-done" ]]; then
  echo "bootstrap-windows: cross-building mbedtls $mbedtls_version"
  apt_update
  source_dir=$(fetch_source mbedtls "$mbedtls_version")
  cross_build mbedtls "$source_dir" -DENABLE_TESTING=OFF -DENABLE_PROGRAMS=OFF \
    -DUSE_STATIC_MBEDTLS_LIBRARY=ON -DUSE_SHARED_MBEDTLS_LIBRARY=OFF -DMBEDTLS_FATAL_WARNINGS=OFF
  "${as_root[@]}" touch "$prefix/.mbedtls-done"
fi

if [[ ! -f "$prefix/.jsoncpp-done" ]]; then
  echo "bootstrap-windows: cross-building jsoncpp $jsoncpp_version"
  apt_update
  source_dir=$(fetch_source libjsoncpp "$jsoncpp_version")
  cross_build jsoncpp "$source_dir" -DJSONCPP_WITH_TESTS=OFF -DJSONCPP_WITH_POST_BUILD_UNITTEST=OFF \
    -DJSONCPP_WITH_PKGCONFIG_SUPPORT=ON -DJSONCPP_WITH_CMAKE_PACKAGE=ON -DBUILD_SHARED_LIBS=OFF \
    -DBUILD_STATIC_LIBS=ON -DBUILD_OBJECT_LIBS=OFF -DCMAKE_INSTALL_LIBDIR=lib
  "${as_root[@]}" touch "$prefix/.jsoncpp-done"
fi

gtest_version=$(dpkg-query -W -f='${Version}' googletest)
if [[ ! -f "$prefix/.googletest-$gtest_version-done" ]]; then
  echo "bootstrap-windows: cross-building GoogleTest $gtest_version"
  cross_build googletest /usr/src/googletest -DBUILD_GMOCK=ON -DINSTALL_GTEST=ON \
    -Dgtest_disable_pthreads=ON -DCMAKE_INSTALL_LIBDIR=lib
  "${as_root[@]}" touch "$prefix/.googletest-$gtest_version-done"
fi

if [[ ! -f "$prefix/include/jsmn.h" ]]; then
  "${as_root[@]}" mkdir -p "$prefix/include"
  "${as_root[@]}" cp /usr/include/jsmn.h "$prefix/include/jsmn.h"
fi

echo "bootstrap-windows: dependencies ready in $prefix"
