#!/usr/bin/env bash
# The Windows build's libraries, cross-built with Debian's MinGW-w64 from Debian's own source
# packages at pinned versions, into a cache outside the clone keyed by those versions, so a second
# build (or a fresh clone) reuses them. Nothing comes from anywhere but Debian's archive.
#
#   scripts/windows/deps.sh packages   the Debian packages the Windows build and its tests need
#   scripts/windows/deps.sh sources    adds deb-src entries for the suites already configured
#   scripts/windows/deps.sh download   downloads the source packages the cache lacks
#   scripts/windows/deps.sh build      builds what the cache lacks; prints the prefix
#   scripts/windows/deps.sh prefix     prints the prefix the pinned versions build into
#
# The prefix holds static libraries (mbedTLS, libssh, libsodium, GoogleTest), their headers, the
# header-only libraries (nlohmann-json, fmt, spdlog, Boost) copied from Debian's installed headers,
# CMake package files for them, and pkg-config files that say how to link them statically.
# licenses/ keeps each library's Debian copyright file for the download.
set -euo pipefail

HERE=$(cd "$(dirname "$0")" && pwd)
CACHE_ROOT=${TESK_WINDOWS_DEPS_CACHE:-/var/cache/tesk-ipchange/windows-deps}
HOST=x86_64-w64-mingw32
CC=$HOST-gcc-posix
CXX=$HOST-g++-posix
JOBS=${JOBS:-2}

# The source packages and the versions built, as bookworm carries them (its point releases:
# deb.debian.org serves their sources; the security archive's are not always mirrored).
MBEDTLS_VERSION=2.28.3-1
LIBSSH_VERSION=0.10.6-0+deb12u2
LIBSODIUM_VERSION=1.0.18-1+deb12u1
# Raised when the way they are built changes, so an old cache is not taken for a new one.
RECIPE=1

PACKAGES=(
  g++-mingw-w64-x86-64-posix libz-mingw-w64-dev wine wine64 zip dpkg-dev cmake python3 locales
  wixl msitools
  autoconf automake libtool
  libgtest-dev libgmock-dev nlohmann-json3-dev libfmt-dev libspdlog-dev libboost1.74-dev
  librsvg2-bin icoutils  # the programs' icon, drawn from its SVG (cmake/icons.cmake)
)

say() { printf '==> %s\n' "$*" >&2; }
die() { printf 'windows deps: %s\n' "$*" >&2; exit 1; }

key() {
  local gcc gtest fmt spdlog json boost
  gcc=$(dpkg-query -W -f='${Version}' gcc-mingw-w64-x86-64-posix 2>/dev/null || echo none)
  gtest=$(dpkg-query -W -f='${Version}' libgtest-dev 2>/dev/null || echo none)
  fmt=$(dpkg-query -W -f='${Version}' libfmt-dev 2>/dev/null || echo none)
  spdlog=$(dpkg-query -W -f='${Version}' libspdlog-dev 2>/dev/null || echo none)
  json=$(dpkg-query -W -f='${Version}' nlohmann-json3-dev 2>/dev/null || echo none)
  boost=$(dpkg-query -W -f='${Version}' libboost1.74-dev 2>/dev/null || echo none)
  printf 'r%s-mbedtls%s-libssh%s-sodium%s-gcc%s-gtest%s-fmt%s-spdlog%s-json%s-boost%s' "$RECIPE" \
    "$MBEDTLS_VERSION" "$LIBSSH_VERSION" "$LIBSODIUM_VERSION" "$gcc" "$gtest" "$fmt" "$spdlog" "$json" \
    "$boost" |
    tr -c 'A-Za-z0-9.+_\n-' '_'
}

prefix() { printf '%s/%s\n' "$CACHE_ROOT" "$(key)"; }

# deb-src entries beside each Debian deb822 source (Debian 12's debian.sources) and each
# one-line "deb http..." entry, for the same archives and suites.
add_deb_src() {
  local out=/etc/apt/sources.list.d/tesk-deb-src.sources tmp
  if apt-get indextargets --format '$(CREATED_BY)' 2>/dev/null | grep -qx Sources; then
    return 0
  fi
  [ "$(id -u)" = 0 ] || die "adding deb-src entries needs root"
  tmp=$(mktemp)
  local f
  for f in /etc/apt/sources.list.d/*.sources; do
    [ -e "$f" ] && [ "$f" != "$out" ] || continue
    # Only stanzas that name plain "deb" and Debian's archive; each becomes a deb-src stanza.
    awk -v RS= -v ORS='\n\n' '/(^|\n)Types:[ \t]*deb[ \t]*(\n|$)/ && /debian\.org/ {
      sub(/Types:[ \t]*deb[ \t]*/, "Types: deb-src"); print }' "$f" >>"$tmp"
  done
  for f in /etc/apt/sources.list /etc/apt/sources.list.d/*.list; do
    [ -e "$f" ] || continue
    grep -E '^deb[[:space:]]+[^[]*debian\.org' "$f" | sed 's/^deb /deb-src /' |
      awk '{ printf "Types: deb-src\nURIs: %s\nSuites: %s\nComponents:", $2, $3;
             for (i = 4; i <= NF; i++) printf " %s", $i; printf "\n\n" }' >>"$tmp" || true
  done
  [ -s "$tmp" ] || die "no Debian archive found in /etc/apt/sources.list* to add deb-src entries for"
  install -m 0644 "$tmp" "$out"
  rm -f "$tmp"
  say "added $out"
  apt-get update -qq || die "apt-get update failed"
}

install_packages() {
  local missing=() p
  for p in "${PACKAGES[@]}"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
  done
  ((${#missing[@]})) || return 0
  [ "$(id -u)" = 0 ] || die "installing ${missing[*]} needs root"
  say "installing ${missing[*]}"
  DEBIAN_FRONTEND=noninteractive apt-get update -qq || die "apt-get update failed"
  DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "${missing[@]}" \
    >/dev/null || die "apt-get install failed"
}

# Debian's source packages are downloaded into the cache first (`download`, which ./dev test runs
# while the network is still the machine's own) and unpacked from there when a library is built,
# so the build itself needs no archive and may run later, beside the tests.
SOURCES=$CACHE_ROOT/sources

# download NAME VERSION: the source package's files into $SOURCES/NAME_VERSION, unless there.
download() {
  local name=$1 version=$2 dir=$SOURCES/${1}_$2
  ls "$dir"/*.dsc >/dev/null 2>&1 && return 0
  mkdir -p "$dir.part"
  (cd "$dir.part" && apt-get source --download-only -qq --only-source "$name=$version" >/dev/null 2>&1) ||
    die "apt-get source $name=$version failed (is the version still in the archive?)"
  rm -rf "$dir" && mv "$dir.part" "$dir"
}

# fetch DIR NAME VERSION: the source package unpacked into DIR; prints the unpacked folder.
fetch() {
  local dir=$1 name=$2 version=$3
  download "$name" "$version"
  mkdir -p "$dir"
  # dpkg-source checks the files against the checksums of the .dsc apt-get verified.
  dpkg-source -x "$(ls "$SOURCES/${name}_$version"/*.dsc 2>/dev/null | head -1)" "$dir/$name-src" >/dev/null 2>&1 ||
    die "cannot unpack Debian's source of $name $version"
  echo "$dir/$name-src"
}

# The source packages of the libraries the cache does not hold yet.
download_all() {
  local out
  out=$(prefix)
  [ -f "$out/.complete" ] && return 0
  [ -f "$out/.mbedtls.done" ] || download mbedtls "$MBEDTLS_VERSION"
  [ -f "$out/.libssh.done" ] || download libssh "$LIBSSH_VERSION"
  [ -f "$out/.libsodium.done" ] || download libsodium "$LIBSODIUM_VERSION"
}

build_mbedtls() {
  local src=$1 out=$2
  # libssh's crypto start-up needs mbedTLS's locking; without it ssh_init answers -1.
  (cd "$src" && python3 scripts/config.py set MBEDTLS_THREADING_C &&
    python3 scripts/config.py set MBEDTLS_THREADING_PTHREAD) >/dev/null 2>&1 ||
    (cd "$src" && perl scripts/config.pl set MBEDTLS_THREADING_C &&
      perl scripts/config.pl set MBEDTLS_THREADING_PTHREAD) || die "cannot configure mbedTLS"
  cmake -S "$src" -B "$src/_build" -DCMAKE_TOOLCHAIN_FILE="$TOOLCHAIN" -DCMAKE_BUILD_TYPE=Release \
    -DCMAKE_INSTALL_PREFIX="$out" -DENABLE_TESTING=OFF -DENABLE_PROGRAMS=OFF \
    -DUSE_SHARED_MBEDTLS_LIBRARY=OFF -DUSE_STATIC_MBEDTLS_LIBRARY=ON -DMBEDTLS_FATAL_WARNINGS=OFF \
    -DCMAKE_C_FLAGS="-pthread" >/dev/null
  cmake --build "$src/_build" -j"$JOBS" >/dev/null
  cmake --install "$src/_build" >/dev/null
}

build_libssh() {
  local src=$1 out=$2
  cmake -S "$src" -B "$src/_build" -DCMAKE_TOOLCHAIN_FILE="$TOOLCHAIN" -DCMAKE_BUILD_TYPE=Release \
    -DCMAKE_INSTALL_PREFIX="$out" -DCMAKE_PREFIX_PATH="$out" -DBUILD_SHARED_LIBS=OFF \
    -DWITH_MBEDTLS=ON -DWITH_GCRYPT=OFF -DWITH_ZLIB=ON -DWITH_GSSAPI=OFF -DWITH_SERVER=OFF \
    -DWITH_EXAMPLES=OFF -DUNIT_TESTING=OFF -DCLIENT_TESTING=OFF -DSERVER_TESTING=OFF \
    -DWITH_PCAP=OFF -DWITH_NACL=OFF -DWITH_SYMBOL_VERSIONING=OFF \
    -DMBEDTLS_INCLUDE_DIR="$out/include" -DMBEDTLS_CRYPTO_LIBRARY="$out/lib/libmbedcrypto.a" \
    -DMBEDTLS_TLS_LIBRARY="$out/lib/libmbedtls.a" -DMBEDTLS_X509_LIBRARY="$out/lib/libmbedx509.a" \
    >/dev/null
  cmake --build "$src/_build" -j"$JOBS" >/dev/null
  cmake --install "$src/_build" >/dev/null
}

build_libsodium() {
  local src=$1 out=$2
  # Debian's source is upstream's git tree: its configure script is made here.
  (cd "$src" && autoreconf -fi >/dev/null 2>&1 && ./configure -q --host="$HOST" --prefix="$out" --disable-shared --enable-static \
    --disable-pie CC="$CC" >/dev/null && make -s -j"$JOBS" >/dev/null 2>&1 && make -s install >/dev/null)
}

build_gtest() {
  local out=$1 work=$2
  # Debian's source of GoogleTest, as libgtest-dev installs it.
  cmake -S /usr/src/googletest -B "$work/googletest" -DCMAKE_TOOLCHAIN_FILE="$TOOLCHAIN" \
    -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX="$out" -DBUILD_GMOCK=ON \
    -Dgtest_disable_pthreads=OFF >/dev/null
  cmake --build "$work/googletest" -j"$JOBS" >/dev/null
  cmake --install "$work/googletest" >/dev/null
}

# The header-only libraries, from Debian's installed headers (the log's lines end in LF as on
# every system, not spdlog's CR LF default for Windows), with CMake package files naming the
# targets the project's CMakeLists asks for.
header_only() {
  local out=$1 d
  for d in nlohmann fmt spdlog; do
    [ -d "/usr/include/$d" ] || die "/usr/include/$d missing"
    rm -rf "${out:?}/include/$d"
    cp -a "/usr/include/$d" "$out/include/$d"
  done
  # Boost's headers are many (Beast and Asio need a good part of them); the prefix's name holds
  # their version, so a copy already there is the right one.
  if [ ! -f "$out/include/boost/version.hpp" ]; then
    [ -f /usr/include/boost/version.hpp ] || die "/usr/include/boost missing (libboost1.74-dev)"
    rm -rf "${out:?}/include/boost"
    cp -a /usr/include/boost "$out/include/boost"
  fi
  mkdir -p "$out/lib/cmake/nlohmann_json" "$out/lib/cmake/fmt" "$out/lib/cmake/spdlog" \
    "$out/lib/cmake/Boost"
  cat >"$out/lib/cmake/nlohmann_json/nlohmann_jsonConfig.cmake" <<EOF
set(nlohmann_json_VERSION $(dpkg-query -W -f='${Version}' nlohmann-json3-dev | sed 's/-.*//'))
if(NOT TARGET nlohmann_json::nlohmann_json)
  add_library(nlohmann_json::nlohmann_json INTERFACE IMPORTED)
  set_target_properties(nlohmann_json::nlohmann_json PROPERTIES INTERFACE_INCLUDE_DIRECTORIES "$out/include")
endif()
EOF
  printf 'set(PACKAGE_VERSION "%s")\nset(PACKAGE_VERSION_COMPATIBLE TRUE)\n' \
    "$(dpkg-query -W -f='${Version}' nlohmann-json3-dev | sed 's/-.*//')" \
    >"$out/lib/cmake/nlohmann_json/nlohmann_jsonConfigVersion.cmake"
  cat >"$out/lib/cmake/fmt/fmtConfig.cmake" <<EOF
if(NOT TARGET fmt::fmt)
  add_library(fmt::fmt INTERFACE IMPORTED)
  set_target_properties(fmt::fmt PROPERTIES INTERFACE_INCLUDE_DIRECTORIES "$out/include"
                                             INTERFACE_COMPILE_DEFINITIONS FMT_HEADER_ONLY=1)
endif()
EOF
  cat >"$out/lib/cmake/spdlog/spdlogConfig.cmake" <<EOF
include(\${CMAKE_CURRENT_LIST_DIR}/../fmt/fmtConfig.cmake)
if(NOT TARGET spdlog::spdlog)
  add_library(spdlog::spdlog INTERFACE IMPORTED)
  set_target_properties(spdlog::spdlog PROPERTIES INTERFACE_INCLUDE_DIRECTORIES "$out/include"
    INTERFACE_COMPILE_DEFINITIONS "SPDLOG_HEADER_ONLY;SPDLOG_FMT_EXTERNAL;SPDLOG_EOL=\"\\\\n\""
    INTERFACE_LINK_LIBRARIES fmt::fmt)
endif()
EOF
}

# Boost's headers only (what Beast and Asio need), as the target Boost::headers.
boost_config() {
  local out=$1 version
  version=$(sed -n 's/^#define BOOST_LIB_VERSION "\([0-9]*\)_\([0-9]*\)".*/\1.\2.0/p' \
    /usr/include/boost/version.hpp)
  [ -n "$version" ] || die "cannot read Boost's version from /usr/include/boost/version.hpp"
  mkdir -p "$out/licenses"
  cp /usr/share/doc/libboost1.74-dev/copyright "$out/licenses/boost.txt"
  cat >"$out/lib/cmake/Boost/BoostConfig.cmake" <<EOF
set(Boost_VERSION $version)
set(Boost_headers_FOUND TRUE)
if(NOT TARGET Boost::headers)
  add_library(Boost::headers INTERFACE IMPORTED)
  set_target_properties(Boost::headers PROPERTIES INTERFACE_INCLUDE_DIRECTORIES "$out/include"
                                                  INTERFACE_COMPILE_DEFINITIONS BOOST_ALL_NO_LIB)
endif()
EOF
  cat >"$out/lib/cmake/Boost/BoostConfigVersion.cmake" <<EOF
set(PACKAGE_VERSION "$version")
if(PACKAGE_FIND_VERSION VERSION_GREATER PACKAGE_VERSION)
  set(PACKAGE_VERSION_COMPATIBLE FALSE)
else()
  set(PACKAGE_VERSION_COMPATIBLE TRUE)
  if(PACKAGE_FIND_VERSION VERSION_EQUAL PACKAGE_VERSION)
    set(PACKAGE_VERSION_EXACT TRUE)
  endif()
endif()
EOF
}

# pkg-config files that link the static libraries with what they need from Windows itself; the
# LIBSSH_STATIC and SODIUM_STATIC defines keep the headers from declaring DLL imports.
pkgconfig_files() {
  local out=$1
  mkdir -p "$out/lib/pkgconfig"
  cat >"$out/lib/pkgconfig/libssh.pc" <<EOF
Name: libssh
Description: libssh (static, mbedTLS)
Version: ${LIBSSH_VERSION%%-*}
Cflags: -I$out/include -DLIBSSH_STATIC
Libs: -L$out/lib -lssh -lmbedtls -lmbedx509 -lmbedcrypto -lz -lws2_32 -liphlpapi -lbcrypt -pthread
EOF
  cat >"$out/lib/pkgconfig/libsodium.pc" <<EOF
Name: libsodium
Description: libsodium (static)
Version: ${LIBSODIUM_VERSION%%-*}
Cflags: -I$out/include -DSODIUM_STATIC
Libs: -L$out/lib -lsodium
EOF
}

licenses() {
  local out=$1 name=$2 src=$3
  mkdir -p "$out/licenses"
  cp "$src/debian/copyright" "$out/licenses/$name.txt"
}

# from_source NAME VERSION BUILDER PREFIX: fetches Debian's source and builds it unless done.
from_source() {
  local name=$1 version=$2 builder=$3 out=$4 src
  [ -f "$out/.$name.done" ] && return 0
  say "$name $version (Debian's source package)"
  src=$(fetch "$WORK/$name" "$name" "$version")
  "$builder" "$src" "$out" 2>>"$out/build.log" || die "$name failed (see $out/build.log)"
  licenses "$out" "$name" "$src"
  touch "$out/.$name.done"
}

build_all() {
  local out
  out=$(prefix)
  if [ -f "$out/.complete" ]; then
    say "Windows libraries: cached in $out"
    # The generated files are cheap and follow this script; the built libraries stay.
    header_only "$out"
    boost_config "$out"
    pkgconfig_files "$out"
    echo "$out"
    return 0
  fi
  command -v "$CXX" >/dev/null || die "$CXX missing (scripts/windows/deps.sh packages lists what to install)"
  TOOLCHAIN=$HERE/../../cmake/mingw-w64.cmake
  [ -f "$TOOLCHAIN" ] || die "toolchain file $TOOLCHAIN missing"
  TOOLCHAIN=$(cd "$(dirname "$TOOLCHAIN")" && pwd)/$(basename "$TOOLCHAIN")
  export TESK_WINDOWS_DEPS_PREFIX=$out
  mkdir -p "$out/include" "$out/lib"
  WORK=$(mktemp -d /tmp/tesk-windows-deps.XXXXXX)
  chmod 755 "$WORK"
  trap 'rm -rf "$WORK"' EXIT
  local t0=$SECONDS
  # Each library is noted done once installed, so an interrupted build resumes where it stopped.
  from_source mbedtls "$MBEDTLS_VERSION" build_mbedtls "$out"
  from_source libssh "$LIBSSH_VERSION" build_libssh "$out"
  from_source libsodium "$LIBSODIUM_VERSION" build_libsodium "$out"
  if [ ! -f "$out/.googletest.done" ]; then
    say "GoogleTest (Debian's source in /usr/src/googletest)"
    build_gtest "$out" "$WORK" 2>>"$out/build.log" || die "GoogleTest failed (see $out/build.log)"
    touch "$out/.googletest.done"
  fi
  say "header-only: nlohmann-json, fmt, spdlog, Boost (Debian's headers)"
  header_only "$out"
  boost_config "$out"
  local p
  for p in nlohmann-json3-dev libfmt-dev libspdlog-dev; do
    cp "/usr/share/doc/$p/copyright" "$out/licenses/${p%-dev}.txt"
  done
  cp /usr/share/doc/libz-mingw-w64-dev/copyright "$out/licenses/zlib.txt" 2>/dev/null ||
    cp /usr/share/doc/libz-mingw-w64/copyright "$out/licenses/zlib.txt"
  cp /usr/share/doc/mingw-w64-common/copyright "$out/licenses/mingw-w64-runtime.txt" 2>/dev/null || true
  cp /usr/share/doc/gcc-mingw-w64-base/copyright "$out/licenses/gcc-runtime.txt" 2>/dev/null || true
  # The static zlib beside the others, so a search for "z" finds it before the import library.
  cp /usr/$HOST/lib/libz.a "$out/lib/libz.a"
  pkgconfig_files "$out"
  touch "$out/.complete"
  say "Windows libraries built in $((SECONDS - t0)) s into $out"
  echo "$out"
}

case "${1:-}" in
  packages) printf '%s\n' "${PACKAGES[@]}" ;;
  install) install_packages ;;
  sources) add_deb_src ;;
  prefix) prefix ;;
  download) download_all ;;
  build) build_all ;;
  *)
    echo "usage: scripts/windows/deps.sh packages|install|sources|download|prefix|build" >&2
    exit 2
    ;;
esac
