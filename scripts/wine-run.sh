#!/usr/bin/env bash
# Runs one Windows program under wine (the test emulator of the Windows
# build). When RAZOVA_WINE_TEMPLATE names a prepared wine prefix, the program
# gets a prefix, and so a wine server, of its own: named kernel objects are
# per server, so parallel test processes never meet, as the per-process
# runtime directory keeps them apart on POSIX. The copy is cheap: the
# registry files and drive letters are copied, drive C: is shared.
set -u
. "$(dirname "$0")/wine-server-dir.sh"
template=${RAZOVA_WINE_TEMPLATE:-}
if [ -z "$template" ]; then
    exec wine "$@"
fi

prefix=$(mktemp -d "${TMPDIR:-/tmp}/razova-wine.XXXXXX")
cleanup() {
    # Ends whatever the program left running, then the server itself.
    WINEPREFIX=$prefix wineserver -k 2>/dev/null
    WINEPREFIX=$prefix wineserver -w 2>/dev/null
    forget_wine_server_dir "$prefix"
    rm -rf "$prefix"
}
trap cleanup EXIT
trap 'exit 130' INT TERM
cp -a "$template/dosdevices" "$template"/*.reg "$template/.update-timestamp" "$prefix/"
ln -s "$template/drive_c" "$prefix/drive_c"
export WINEPREFIX=$prefix
wine "$@"
