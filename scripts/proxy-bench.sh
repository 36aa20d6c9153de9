#!/usr/bin/env bash
# pxproxy against a peer proxy (tinyproxy, from the system's packages) on
# the same local origin: latency of small requests on a kept connection,
# requests per second from parallel clients, and the throughput of a
# 100 MB download with pxproxy's peak memory. Not part of CI.
#   scripts/proxy-bench.sh [build dir]     (default: build)
# Everything stays on 127.0.0.1; both proxies forward to 127.0.0.0/8 only.
set -euo pipefail
cd "$(dirname "$0")/.."
. scripts/local-proxies.sh
# The program alone: the "tinyproxy" package would also start a system
# service.
if ! command -v tinyproxy >/dev/null; then
    as_root apt-get update
    as_root env DEBIAN_FRONTEND=noninteractive apt-get install -y --no-install-recommends tinyproxy-bin curl
fi


# The origin: HTTP/1.1 with kept connections, one thread per connection.
ORIGIN=$(free_port)
python3 - "$ORIGIN" <<'EOF' &
import http.server, sys
SMALL = b"x" * 1024
class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    def log_message(self, *args): pass
    def do_GET(self):
        if self.path.startswith("/big/"):
            n = int(self.path[5:])
            self.send_response(200)
            self.send_header("Content-Type", "application/octet-stream")
            self.send_header("Content-Length", str(n))
            self.end_headers()
            piece = bytes(range(256)) * 256
            while n > 0:
                self.wfile.write(piece[:min(n, len(piece))])
                n -= len(piece)
            return
        # One write: a head and a body in two would wait for the client's
        # delayed acknowledgement and measure that instead. no-store: every
        # request reaches the origin.
        self.wfile.write(b"HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nCache-Control: no-store\r\n"
                         b"Content-Length: %d\r\n\r\n" % len(SMALL) + SMALL)
http.server.ThreadingHTTPServer(("127.0.0.1", int(sys.argv[1])), Handler).serve_forever()
EOF
PIDS+=($!)

PX=$(free_port)
mkdir "$WORK/px"
(cd "$WORK/px" && exec "$PXPROXY" -p"$PX" -N127.0.0.0/8) &
PXPID=$!
PIDS+=($PXPID)

TINY=$(free_port)
cat > "$WORK/tinyproxy.conf" <<EOF
Port $TINY
Listen 127.0.0.1
Timeout 60
Allow 127.0.0.1
MaxClients 200
LogLevel Critical
Filter "$WORK/tinyproxy.filter"
FilterDefaultDeny Yes
FilterType ere
EOF
# The same destination rule as pxproxy's: loopback only.
echo '^127\.' > "$WORK/tinyproxy.filter"
tinyproxy -d -c "$WORK/tinyproxy.conf" 2> "$WORK/tinyproxy.log" &
PIDS+=($!)
for p in "$ORIGIN" "$PX" "$TINY"; do wait_port "$p"; done

measure() {  # measure NAME PORT: one line of figures
    python3 - "$1" "$2" "$ORIGIN" <<'EOF'
import http.client, statistics, sys, threading, time
name, port, origin = sys.argv[1], int(sys.argv[2]), sys.argv[3]
url = "http://127.0.0.1:%s/small" % origin
def session(n, times):
    c = http.client.HTTPConnection("127.0.0.1", port, timeout=30)
    for _ in range(n):
        t = time.perf_counter()
        for attempt in (0, 1):
            try:
                c.request("GET", url)
                r = c.getresponse()
                r.read()
                break
            except (http.client.RemoteDisconnected, ConnectionError):
                # A proxy that closes after each answer: a new connection,
                # as a browser would open, counted in the time.
                c.close()
                c = http.client.HTTPConnection("127.0.0.1", port, timeout=30)
        assert r.status == 200, r.status
        if r.will_close:
            c.close()
        times.append(time.perf_counter() - t)
    c.close()
times = []
session(2000, times)
times.sort()
median, p99 = statistics.median(times) * 1000, times[int(len(times) * 0.99)] * 1000
threads, each, done = 50, 200, []
start = time.perf_counter()
workers = [threading.Thread(target=session, args=(each, done)) for _ in range(threads)]
for w in workers: w.start()
for w in workers: w.join()
rate = len(done) / (time.perf_counter() - start)
print("| %s | %.3f ms | %.3f ms | %.0f |" % (name, median, p99, rate), end="")
EOF
    local speed
    speed=$(curl -s --noproxy '' -x "http://127.0.0.1:$2" -o /dev/null -w '%{speed_download}' \
        "http://127.0.0.1:$ORIGIN/big/104857600")
    python3 -c "import sys; print(' %.0f MB/s |' % (float(sys.argv[1]) / 1048576))" "$speed"
}

echo "| proxy | latency, median | latency, 99th percentile | requests/s, 50 clients | 100 MB download |"
echo "|---|---|---|---|---|"
measure pxproxy "$PX"
measure tinyproxy "$TINY"
echo
echo "pxproxy's peak resident size after the runs: $(grep VmHWM /proc/$PXPID/status | awk '{print $2, $3}')"
