#!/usr/bin/env bash
# The Windows leg: builds razova.dll, the programs and the test suite for
# 32-bit Windows with mingw-w64, then runs the whole suite under wine.
#   scripts/wine-test.sh          install what is missing, build, test
#   scripts/wine-test.sh build    install what is missing, build only
# The build directory is build-win32 (RAZOVA_WIN32_BUILD overrides it), the
# build type RelWithDebInfo (RAZOVA_WIN32_BUILD_TYPE overrides it); warnings
# are errors.
set -euo pipefail
cd "$(dirname "$0")/.."
. scripts/wine-server-dir.sh

BUILD=${RAZOVA_WIN32_BUILD:-build-win32}
BUILD_TYPE=${RAZOVA_WIN32_BUILD_TYPE:-RelWithDebInfo}
JOBS=$(nproc 2>/dev/null || echo 2)

as_root() {
    if [ "$(id -u)" -eq 0 ]; then "$@"; else sudo "$@"; fi
}

install_missing() {
    local want=(cmake ninja-build g++-mingw-w64-i686 binutils-mingw-w64-i686 libz-mingw-w64-dev googletest libboost1.81-dev)
    [ "${1:-}" = build ] || want+=(wine wine32:i386)
    local missing=()
    for p in "${want[@]}"; do
        dpkg -s "$p" >/dev/null 2>&1 || missing+=("$p")
    done
    [ ${#missing[@]} -gt 0 ] || return 0
    # wine32 is an i386 package.
    if [[ " ${missing[*]} " == *":i386 "* ]] && ! dpkg --print-foreign-architectures | grep -qx i386; then
        as_root dpkg --add-architecture i386
    fi
    as_root apt-get update
    as_root env DEBIAN_FRONTEND=noninteractive apt-get install -y --no-install-recommends "${missing[@]}"
}

install_missing "${1:-}"

cmake -S . -B "$BUILD" -G Ninja -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-i686.cmake \
    -DCMAKE_BUILD_TYPE="$BUILD_TYPE" -DRAZOVA_WERROR=ON >/dev/null
cmake --build "$BUILD" -j "$JOBS"
echo "built $BUILD/razova.dll"
[ "${1:-}" = build ] && exit 0

# One wine prefix per run, in a temporary folder. Each test process runs in
# a cheap copy of it with its own wine server (scripts/wine-run.sh).
work=$(mktemp -d "${TMPDIR:-/tmp}/razova-wine-leg.XXXXXX")
cleanup() {
    WINEPREFIX=$work/prefix wineserver -k 2>/dev/null || true
    WINEPREFIX=$work/prefix wineserver -w 2>/dev/null || true
    forget_wine_server_dir "$work/prefix"
    rm -rf "$work"
}
trap cleanup EXIT
export WINEDEBUG=-all
# No Mono or Gecko: the suite needs neither, and their installers would ask.
export WINEDLLOVERRIDES="mscoree,mshtml="
unset DISPLAY WAYLAND_DISPLAY
WINEPREFIX=$work/prefix wineboot -i >/dev/null 2>&1
WINEPREFIX=$work/prefix wineserver -w
export RAZOVA_WINE_TEMPLATE=$work/prefix
export TMPDIR=$work
# The tests' port leases, shared by every test process of the leg (each has
# its own wine server); wine sees the host's root as Z:.
mkdir "$work/port-leases"
export RAZOVA_TEST_PORT_LEASE_DIRS="Z:${work//\//\\}\\port-leases"

ctest --test-dir "$BUILD" -j "$JOBS" --output-on-failure --no-tests=error
