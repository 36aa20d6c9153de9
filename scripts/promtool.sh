#!/usr/bin/env bash
# promtool, the metrics text checker, taken alone out of Debian's prometheus
# package into <build dir>/promtool/usr/bin/promtool: only the checker is
# used, never the service, so the package is unpacked, not installed.
#   scripts/promtool.sh <build dir>    prints the checker's path
set -euo pipefail
DIR=$(cd "$1" && pwd)/promtool
TOOL=$DIR/usr/bin/promtool
if [ ! -x "$TOOL" ]; then
    mkdir -p "$DIR"
    cd "$DIR"
    rm -f prometheus_*.deb
    # A fresh machine may not have read the package lists yet.
    if ! apt-get download prometheus >/dev/null 2>&1; then
        if [ "$(id -u)" -eq 0 ]; then apt-get update >/dev/null; else sudo apt-get update >/dev/null; fi
        apt-get download prometheus >/dev/null
    fi
    dpkg-deb --fsys-tarfile prometheus_*.deb | tar -x ./usr/bin/promtool
    rm -f prometheus_*.deb
fi
"$TOOL" --version >/dev/null
echo "$TOOL"
