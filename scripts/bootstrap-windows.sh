#!/usr/bin/env bash
# Everything the 32-bit Windows build and its Wine tests need, made from Debian packages:
#   - the i686 MinGW-w64 cross compiler (POSIX thread model: std::thread, std::mutex), zlib for
#     MinGW, jsmn's header, GoogleTest's sources, Wine for 32-bit programs (i386 architecture);
#   - mbedtls 3.6 LTS (the next Debian release's, trixie) and jsoncpp 1.9.5 (this release's) from
#     their Debian source packages, and GoogleTest, cross-built with
#     cmake/toolchain-i686-mingw32.cmake into a cache folder outside the tree. mbedtls is built
#     with its threading layer (the DLL makes TLS connections on several threads, and TLS 1.3
#     uses PSA crypto's shared key store) and AES-NI (its default, taken at run time where the
#     processor has it).
# The source packages come through a sources list of this script's own, in a folder of its own:
# the machine's apt sources are not changed. The cache is keyed by the versions and reused when
# present, so a warm run does nothing.
#
#   scripts/bootstrap-windows.sh            install what is missing, build what is not cached
#   scripts/bootstrap-windows.sh --prefix   print the cache prefix (no installing, no building)
#
# TARN_WIN_CACHE (default /var/cache/tarncloud-win) chooses the cache folder.
# Exits 3 when the toolchain or Wine cannot be installed on this machine.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)

mbedtls_series=3.6
mbedtls_suite=trixie
jsoncpp_version=1.9.5
cache=${TARN_WIN_CACHE:-/var/cache/tarncloud-win}
# Bump the trailing revision when the way the dependencies are built changes.
prefix=$cache/i686-w64-mingw32-mbedtls$mbedtls_series-jsoncpp$jsoncpp_version-r2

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

toolchain=$root/cmake/toolchain-i686-mingw32.cmake
"${as_root[@]}" mkdir -p "$prefix"
work=$(mktemp -d /tmp/tarncloud-win-deps.XXXXXX)
trap 'rm -rf "$work"' EXIT

# The source packages' own apt setting: deb-src entries of this release and of trixie, the lists
# and the downloads in $work, so that neither the machine's sources nor its lists change.
release=$(. /etc/os-release 2>/dev/null && echo "${VERSION_CODENAME:-}")
release=${release:-bookworm}
apt_dir=$work/apt
sources_ready=0
source_apt() {
  apt-get -o Dir::Etc::SourceList=/dev/null -o Dir::Etc::SourceParts="$apt_dir/sources" \
    -o Dir::State::Lists="$apt_dir/lists" -o Dir::Cache="$apt_dir/cache" \
    -o Debug::NoLocking=1 "$@"
}
prepare_sources() {
  [[ $sources_ready -eq 1 ]] && return 0
  mkdir -p "$apt_dir/sources" "$apt_dir/lists/partial" "$apt_dir/cache/archives/partial"
  local suites=$release
  [[ "$release" != "$mbedtls_suite" ]] && suites="$release $mbedtls_suite"
  cat >"$apt_dir/sources/tarncloud-sources.sources" <<EOF_SOURCES
Types: deb-src
URIs: http://deb.debian.org/debian
Suites: $suites
Components: main
Signed-By: /usr/share/keyrings/debian-archive-keyring.gpg
EOF_SOURCES
  source_apt update -q >&2
  sources_ready=1
}

# fetch_source SOURCE_PACKAGE SUITE VERSION_PREFIX: unpacks the Debian source package of that
# suite (patches applied) in $work and prints the folder.
fetch_source() {
  local package=$1 suite=$2 version=$3
  prepare_sources
  (cd "$work" && source_apt source -q "$package/$suite" >&2)
  local folder
  folder=$(find "$work" -maxdepth 1 -type d -name "$package-$version*" | head -n 1)
  if [[ -z "$folder" ]]; then
    echo "bootstrap-windows: the Debian source of $package in $suite is not version $version" >&2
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
  echo "bootstrap-windows: cross-building mbedtls $mbedtls_series from $mbedtls_suite"
  source_dir=$(fetch_source mbedtls "$mbedtls_suite" "$mbedtls_series.")
  config=$source_dir/include/mbedtls/mbedtls_config.h
  sed -i -E 's|^//[[:space:]]*#define MBEDTLS_THREADING_C$|#define MBEDTLS_THREADING_C|;
             s|^//[[:space:]]*#define MBEDTLS_THREADING_PTHREAD$|#define MBEDTLS_THREADING_PTHREAD|' \
    "$config"
  for option in MBEDTLS_THREADING_C MBEDTLS_THREADING_PTHREAD MBEDTLS_AESNI_C MBEDTLS_SSL_PROTO_TLS1_3; do
    if ! grep -qx "#define $option" "$config"; then
      echo "bootstrap-windows: mbedtls_config.h does not define $option" >&2
      exit 1
    fi
  done
  cross_build mbedtls "$source_dir" -DENABLE_TESTING=OFF -DENABLE_PROGRAMS=OFF -DGEN_FILES=OFF \
    -DUSE_STATIC_MBEDTLS_LIBRARY=ON -DUSE_SHARED_MBEDTLS_LIBRARY=OFF -DMBEDTLS_FATAL_WARNINGS=OFF \
    -DLINK_WITH_PTHREAD=ON
  basename "$source_dir" | "${as_root[@]}" tee "$prefix/.mbedtls-done" >/dev/null
fi

if [[ ! -f "$prefix/.jsoncpp-done" ]]; then
  echo "bootstrap-windows: cross-building jsoncpp $jsoncpp_version"
  source_dir=$(fetch_source libjsoncpp "$release" "$jsoncpp_version")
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
