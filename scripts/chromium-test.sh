#!/usr/bin/env bash
# A real browser through pxproxy: headless Chromium loads a local page with
# its style sheet, script and image, first through one proxy straight to the
# origin, then through a proxy whose parent is a second proxy on the
# compressed link. Checked by the page's DOM after its script ran, by a
# screenshot's colour and by the origin's log.
#   scripts/chromium-test.sh [build dir]     (default: build)
# Not part of CI. Everything stays on 127.0.0.1: Chromium resolves no name,
# sends even loopback through the proxy, and the proxies forward to
# 127.0.0.0/8 only.
set -euo pipefail
cd "$(dirname "$0")/.."
. scripts/local-proxies.sh
BROWSER=$(command -v chromium || command -v chromium-browser || true)
if [ -z "$BROWSER" ]; then
    as_root apt-get update
    as_root env DEBIAN_FRONTEND=noninteractive apt-get install -y --no-install-recommends chromium
    BROWSER=$(command -v chromium)
fi



# The site: a page whose script and image each leave a mark in the DOM.
mkdir "$WORK/site"
cat > "$WORK/site/index.html" <<'EOF'
<!doctype html>
<html><head><title>through pxproxy</title><link rel="stylesheet" href="style.css"></head>
<body><p id="script">script not run</p><p id="image">image not loaded</p>
<img src="img.png" onload="document.getElementById('image').textContent='image loaded'">
<script src="app.js"></script></body></html>
EOF
echo 'html, body { background: rgb(0, 128, 96); margin: 0; }' > "$WORK/site/style.css"
echo "document.getElementById('script').textContent = 'script ran';" > "$WORK/site/app.js"
python3 - "$WORK/site/img.png" <<'EOF'
import struct, sys, zlib
def chunk(kind, data):
    return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data))
raw = b"".join(b"\0" + b"\xff\x00\x00" * 16 for _ in range(16))
png = b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", 16, 16, 8, 2, 0, 0, 0)) + \
      chunk(b"IDAT", zlib.compress(raw)) + chunk(b"IEND", b"")
open(sys.argv[1], "wb").write(png)
EOF

ORIGIN_PORT=$(free_port)
(cd "$WORK/site" && exec python3 -m http.server "$ORIGIN_PORT" --bind 127.0.0.1 2> "$WORK/origin.log" >/dev/null) &
PIDS+=($!)

start_proxy() {  # start_proxy NAME PORT [switches...]: in a directory of its own
    local name=$1 port=$2; shift 2
    mkdir "$WORK/$name"
    (cd "$WORK/$name" && exec "$PXPROXY" -p"$port" -N127.0.0.0/8 "$@") &
    PIDS+=($!)
}

DIRECT=$(free_port); PARENT=$(free_port); CHILD=$(free_port)
start_proxy direct "$DIRECT"
start_proxy parent "$PARENT"
start_proxy child "$CHILD" -P127.0.0.1 -d"$PARENT" -D"$PARENT" -c1
for p in "$ORIGIN_PORT" "$DIRECT" "$PARENT" "$CHILD"; do wait_port "$p"; done

SANDBOX=()
[ "$(id -u)" -ne 0 ] || SANDBOX=(--no-sandbox)
browse() {  # browse PROXY_PORT NAME: the DOM on stdout, a screenshot in $WORK/NAME.png
    local port=$1 name=$2
    local flags=(--headless --disable-gpu --no-first-run "--user-data-dir=$WORK/profile-$name"
        --disable-background-networking --disable-component-update --disable-sync --dns-prefetch-disable
        # 127.0.0.1 is excluded too: the rule would map even the proxy's
        # own address, an address that needs no resolver.
        "--host-resolver-rules=MAP * ~NOTFOUND, EXCLUDE localhost, EXCLUDE 127.0.0.1"
        "--proxy-server=127.0.0.1:$port" "--proxy-bypass-list=<-loopback>"
        --window-size=400,300 --virtual-time-budget=5000 "${SANDBOX[@]}")
    local url="http://127.0.0.1:$ORIGIN_PORT/index.html"
    timeout 60 "$BROWSER" "${flags[@]}" --dump-dom "$url" 2>> "$WORK/browser.log"
    timeout 60 "$BROWSER" "${flags[@]}" "--screenshot=$WORK/$name.png" "$url" >> "$WORK/browser.log" 2>&1
}

# The screenshot's colour at its centre, "r,g,b" (a PNG reader of our own:
# no imaging package is needed).
centre_colour() {
    python3 - "$1" <<'EOF'
import struct, sys, zlib
data = open(sys.argv[1], "rb").read()
pos, idat, width, height, bpp = 8, b"", 0, 0, 0
while pos < len(data):
    n, kind = struct.unpack(">I4s", data[pos:pos + 8])
    body = data[pos + 8:pos + 8 + n]
    if kind == b"IHDR":
        width, height, depth, colour = struct.unpack(">IIBB", body[:10])
        bpp = {2: 3, 6: 4}[colour]
    elif kind == b"IDAT":
        idat += body
    pos += 12 + n
raw, stride, prev, rows = zlib.decompress(idat), width * bpp, bytearray(width * bpp), []
for y in range(height):
    f, line = raw[y * (stride + 1)], bytearray(raw[y * (stride + 1) + 1:(y + 1) * (stride + 1)])
    for i in range(stride):
        a = line[i - bpp] if i >= bpp else 0
        b, c = prev[i], prev[i - bpp] if i >= bpp else 0
        if f == 1: line[i] = (line[i] + a) & 255
        elif f == 2: line[i] = (line[i] + b) & 255
        elif f == 3: line[i] = (line[i] + (a + b) // 2) & 255
        elif f == 4:
            p = a + b - c; pa, pb, pc = abs(p - a), abs(p - b), abs(p - c)
            line[i] = (line[i] + (a if pa <= pb and pa <= pc else b if pb <= pc else c)) & 255
    rows.append(line); prev = line
px = rows[height // 2][(width // 2) * bpp:(width // 2) * bpp + 3]
print("%d,%d,%d" % tuple(px))
EOF
}

failures=0
check() {  # check WHAT CONDITION...
    local what=$1; shift
    if "$@"; then echo "ok: $what"; else echo "FAILED: $what" >&2; failures=$((failures + 1)); fi
}
status() { curl -s --noproxy '*' "http://127.0.0.1:$1/status"; }

for run in "direct $DIRECT" "chained $CHILD"; do
    set -- $run
    name=$1 port=$2
    : > "$WORK/origin.log"
    dom=$(browse "$port" "$name" || true)
    check "$name: the script ran" grep -q "script ran" <<< "$dom"
    check "$name: the image loaded" grep -q "image loaded" <<< "$dom"
    check "$name: the screenshot shows the style sheet's colour" test "$(centre_colour "$WORK/$name.png")" = "0,128,96"
    for file in index.html style.css app.js img.png; do
        check "$name: the origin served $file" grep -q "GET /$file" "$WORK/origin.log"
    done
done
check "the chained proxy's requests went through its parent" grep -q "^forwarded=[1-9]" <<< "$(status "$PARENT")"
echo "direct proxy:";  status "$DIRECT" | grep -E "^(forwarded|cache_hits|cache_entries)="
echo "child proxy:";   status "$CHILD" | grep -E "^(forwarded|cache_hits|cache_entries)="
echo "parent proxy:";  status "$PARENT" | grep -E "^(forwarded|cache_hits|cache_entries)="
[ "$failures" -eq 0 ] && echo "chromium test: all checks passed" || { echo "chromium test: $failures failed" >&2; exit 1; }
