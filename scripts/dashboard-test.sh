#!/usr/bin/env bash
# pxhost's live page in headless Chromium and its metrics through promtool:
# scripts/dashboard_test.py against the build's pxhost, a proxy it runs and
# a local origin, all on 127.0.0.1.
#   scripts/dashboard-test.sh [build dir] [--screenshot FILE]   (default: build)
# Installs what is missing: Chromium, libjs-chart.js (bundled into pxhost at
# build time, so pxhost is rebuilt when it comes new) and promtool, taken
# alone out of Debian's prometheus package into the build folder: it is
# only the checker here, never a service.
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD=build
[ $# -gt 0 ] && [ "${1#--}" = "$1" ] && { BUILD=$1; shift; }
as_root() { if [ "$(id -u)" -eq 0 ]; then "$@"; else sudo "$@"; fi; }

missing=()
command -v chromium >/dev/null || missing+=(chromium)
dpkg -s libjs-chart.js >/dev/null 2>&1 || missing+=(libjs-chart.js)
if [ ${#missing[@]} -gt 0 ]; then
    as_root apt-get update
    as_root env DEBIAN_FRONTEND=noninteractive apt-get install -y --no-install-recommends "${missing[@]}"
fi
PROMTOOL=$PWD/$BUILD/promtool/usr/bin/promtool
if [ ! -x "$PROMTOOL" ]; then
    mkdir -p "$BUILD/promtool"
    (cd "$BUILD/promtool" && rm -f prometheus_*.deb && apt-get download prometheus >/dev/null &&
        dpkg-deb --fsys-tarfile prometheus_*.deb | tar -x ./usr/bin/promtool && rm -f prometheus_*.deb)
fi
# Configured again so that a chart library installed just now is found.
cmake "$BUILD" >/dev/null
cmake --build "$BUILD" --target pxhost >/dev/null

WORK=$(mktemp -d)
trap 'rm -rf "$WORK"' EXIT
python3 scripts/dashboard_test.py --build "$PWD/$BUILD" --browser "$(command -v chromium)" \
    --promtool "$PROMTOOL" --work "$WORK" "$@"
