#!/usr/bin/env python3
"""pxproxy side by side with squid, trafficserver and tinyproxy (run by
bench/proxy-peers, which makes sure python3 and a pxproxy are there).

Each proxy in turn is a caching forward proxy on a private port in front of
one nginx origin; wrk loads it through its proxy port (the request target
is the absolute URL). Proxy, load and origin run on CPUs of their own.
Everything is on 127.0.0.1 and every config leaves names unresolved.
"""
import argparse
import glob
import json
import multiprocessing
import os
import random
import re
import resource
import shutil
import signal
import socket
import statistics
import subprocess
import sys
import time

HOST = "127.0.0.1"
PROXIES = ["pxproxy", "squid", "trafficserver", "tinyproxy"]
SMOKE_PROXIES = ["pxproxy", "squid"]
# What each peer needs unpacked; their libraries that this machine lacks
# follow from their dependencies.
PACKAGES = {"origin": ["nginx"], "load": ["wrk"], "squid": ["squid", "squid-langpack"], "trafficserver": ["trafficserver"],
            "tinyproxy": ["tinyproxy-bin"]}
BIG = 100 * 1024 * 1024
CACHE_MB = 256
KEEP_ALIVE = "Connection: keep-alive"


def log(text):
    print(text, file=sys.stderr, flush=True)


def run(cmd, **kw):
    return subprocess.run(cmd, check=True, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True, **kw).stdout


# ---------------------------------------------------------------- peers


ARCH = subprocess.run(["dpkg", "--print-architecture"], stdout=subprocess.PIPE, text=True).stdout.strip()


def installed(packages):
    """Those of the packages installed for this architecture (a library
    present only for i386 does not count)."""
    r = subprocess.run(["dpkg-query", "-W", "-f=${db:Status-Abbrev} ${Architecture} ${Package}\n", *packages],
                       stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
    return {f[2] for f in (line.split() for line in r.stdout.splitlines())
            if len(f) == 3 and f[0] == "ii" and f[1] in (ARCH, "all")}


def depends(packages):
    """What the packages depend on, every alternative included."""
    out = run(["apt-cache", "depends", "--important", *packages])
    return {m.group(1).split(":")[0] for m in re.finditer(r"^\s*\|?(?:Pre)?Depends:\s*<?([^\s>]+)>?", out, re.M)}


def apt_download(packages, folder):
    cmd = ["apt-get", "download", "-qq", *packages]
    if subprocess.run(cmd, cwd=folder, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL).returncode == 0:
        return
    # A machine whose package lists were never fetched gets them first.
    subprocess.run(["apt-get", "update", "-qq"], check=True, stdout=subprocess.DEVNULL)
    run(cmd, cwd=folder)


def unpack_peers(peers, packages):
    """Unpacks the packages and the libraries of theirs this machine lacks
    into peers/root; done once per set of packages. One round of apt
    commands per level of dependencies: each loads the package lists."""
    root = os.path.join(peers, "root")
    stamp = os.path.join(root, ".proxy-peers")
    want = set(packages)
    done = set(open(stamp).read().split()) if os.path.exists(stamp) else set()
    if want <= done:
        return root
    debs = os.path.join(peers, "debs")
    os.makedirs(debs, exist_ok=True)
    level, seen = want, set()
    while level:
        seen |= level
        missing = sorted(p for p in level if not glob.glob(os.path.join(debs, p + "_*.deb")))
        if missing:
            log("fetching " + " ".join(missing))
            apt_download(missing, debs)
        for p in sorted(level):
            for deb in glob.glob(os.path.join(debs, p + "_*.deb")):
                run(["dpkg-deb", "-x", deb, root])
        # Only libraries and data: the rest (logrotate, perl) no peer needs
        # to run by hand.
        wanted = {d for d in depends(sorted(level)) - seen if d.startswith("lib") or d.endswith("-common")}
        level = wanted - installed(sorted(wanted)) if wanted else set()
    with open(stamp, "w") as f:
        f.write("\n".join(sorted(done | want)) + "\n")
    return root


def library_path(root):
    dirs = glob.glob(os.path.join(root, "usr/lib/*-linux-gnu")) + glob.glob(os.path.join(root, "lib/*-linux-gnu"))
    dirs.append(os.path.join(root, "usr/lib/trafficserver"))
    return ":".join(d for d in dirs if os.path.isdir(d))


# ---------------------------------------------------------------- helpers

USED_PORTS = set()


def free_port():
    """A free port below the ephemeral range and the test suite's leases
    (20000..31999), so that neither takes it meanwhile."""
    for _ in range(1000):
        port = random.randrange(12000, 19999)
        if port in USED_PORTS:
            continue
        with socket.socket() as s:
            try:
                s.bind((HOST, port))
            except OSError:
                continue
        USED_PORTS.add(port)
        return port
    raise SystemExit("no free port in 12000..19999")


def wait_port(port, proc, within=30.0):
    deadline = time.monotonic() + within
    while time.monotonic() < deadline:
        if proc.poll() is not None:
            return False
        try:
            socket.create_connection((HOST, port), 0.5).close()
            return True
        except OSError:
            time.sleep(0.05)
    return False


def read_answer(s, deadline):
    """(status, body length, kept) of one answer, or None when it does not
    come whole before the deadline."""
    buf = [b""]

    def until(done):
        while not done(buf[0]):
            s.settimeout(max(0.01, deadline - time.monotonic()))
            piece = s.recv(1 << 20)
            if not piece:
                raise EOFError
            buf[0] += piece

    def take(n):
        piece, buf[0] = buf[0][:n], buf[0][n:]
        return piece

    try:
        until(lambda b: b"\r\n\r\n" in b)
        lines = take(buf[0].index(b"\r\n\r\n") + 4).decode("latin-1").split("\r\n")
        status = int(lines[0].split()[1])
        fields = {}
        for line in lines[1:]:
            name, _, value = line.partition(":")
            fields[name.strip().lower()] = value.strip().lower()
        kept = "close" not in fields.get("connection", "") and lines[0].startswith("HTTP/1.1")
        if "content-length" in fields:
            length = int(fields["content-length"])
            until(lambda b: len(b) >= length)
            return status, length, kept
        if "chunked" not in fields.get("transfer-encoding", ""):
            return None
        body = 0
        while True:
            until(lambda b: b"\r\n" in b)
            size = int(take(buf[0].index(b"\r\n") + 2).split(b";")[0], 16)
            until(lambda b: len(b) >= size + 2)
            take(size + 2)
            body += size
            if size == 0:
                return status, body, kept
    except (OSError, EOFError, ValueError, IndexError):
        return None


def get(port, url, host, within=10.0):
    deadline = time.monotonic() + within
    try:
        with socket.create_connection((HOST, port), within) as s:
            s.sendall(f"GET {url} HTTP/1.1\r\nHost: {host}\r\n{KEEP_ALIVE}\r\n\r\n".encode())
            return read_answer(s, deadline)
    except OSError:
        return None


def tree(pid):
    """The process and its descendants."""
    children = {}
    for stat in glob.glob("/proc/[0-9]*/stat"):
        try:
            text = open(stat).read()
        except OSError:
            continue
        fields = text.rpartition(")")[2].split()
        children.setdefault(int(fields[1]), []).append(int(stat.split("/")[2]))
    out, todo = [], [pid]
    while todo:
        p = todo.pop()
        out.append(p)
        todo += children.get(p, [])
    return out


def memory_and_fds(pid):
    rss = fds = 0
    for p in tree(pid):
        try:
            with open(f"/proc/{p}/status") as f:
                for line in f:
                    if line.startswith("VmRSS:"):
                        rss += int(line.split()[1]) * 1024
            fds += len(os.listdir(f"/proc/{p}/fd"))
        except OSError:
            pass
    return rss, fds


# ---------------------------------------------------------------- CPUs


def cpu_list(text):
    """CPUs as taskset names them: "4-11", "0,2,5-7"."""
    out = []
    for part in text.split(","):
        first, _, last = part.partition("-")
        out += range(int(first), int(last or first) + 1)
    return sorted(set(out))


def split_cpus(chosen):
    """Proxy, load and origin CPUs: 4, 4 and 2 as the issue measured them,
    in proportion on a smaller machine, none pinned below 3 CPUs."""
    cpus = sorted(chosen)
    if len(cpus) >= 10:
        return cpus[:4], cpus[4:8], cpus[8:10]
    if len(cpus) >= 3:
        k = max(1, (len(cpus) * 2) // 5)
        return cpus[:k], cpus[k:2 * k], cpus[2 * k:]
    return None


def pinned(cpus, cmd):
    return ["taskset", "-c", ",".join(map(str, cpus)), *cmd] if cpus else cmd


# ---------------------------------------------------------------- servers


class Server:
    """A process started by the bench, stopped by it in every case."""

    def __init__(self, name, folder, cmd, env=None, cwd=None):
        self.name, self.folder = name, folder
        self.log = open(os.path.join(folder, name + ".out"), "w")
        self.proc = subprocess.Popen(cmd, cwd=cwd or folder, stdout=self.log, stderr=subprocess.STDOUT,
                                     env={**os.environ, **(env or {})}, start_new_session=True)

    @property
    def pid(self):
        return self.proc.pid

    def tail(self):
        self.log.flush()
        with open(self.log.name, errors="replace") as f:
            return "".join(f.readlines()[-15:])

    def stop(self):
        if self.proc.poll() is None:
            # Its own session: helpers it started (squid's kids, nginx's
            # workers) go with it.
            try:
                os.killpg(self.proc.pid, signal.SIGTERM)
            except OSError:
                pass
            try:
                self.proc.wait(10)
            except subprocess.TimeoutExpired:
                os.killpg(self.proc.pid, signal.SIGKILL)
                self.proc.wait()
        self.log.close()


class Origin:
    """nginx with a 2 KB and a 100 KB object (fresh for an hour), the same
    under /miss/<anything> for unique URLs, and a 100 MB no-store file."""

    def __init__(self, root, folder, cpus):
        self.port = free_port()
        self.host = f"{HOST}:{self.port}"
        www = os.path.join(folder, "www")
        os.makedirs(os.path.join(www, "obj"))
        for name, size in (("2k", 2048), ("100k", 100 * 1024)):
            with open(os.path.join(www, "obj", name), "wb") as f:
                f.write(bytes(random.getrandbits(8) for _ in range(size)))
        with open(os.path.join(www, "big"), "wb") as f:
            piece = os.urandom(1 << 20)
            for _ in range(BIG >> 20):
                f.write(piece)
        for t in ("body", "proxy", "fastcgi", "uwsgi", "scgi"):
            os.makedirs(os.path.join(folder, "tmp", t))
        conf = os.path.join(folder, "nginx.conf")
        with open(conf, "w") as f:
            f.write(f"""
daemon off;
worker_processes {max(1, len(cpus or [0, 1]))};
pid {folder}/nginx.pid;
error_log {folder}/error.log warn;
events {{ worker_connections 16384; }}
http {{
    access_log off;
    default_type application/octet-stream;
    sendfile on;
    tcp_nopush on;
    keepalive_timeout 300s;
    keepalive_requests 10000000;
    open_file_cache max=100;
    client_body_temp_path {folder}/tmp/body;
    proxy_temp_path {folder}/tmp/proxy;
    fastcgi_temp_path {folder}/tmp/fastcgi;
    uwsgi_temp_path {folder}/tmp/uwsgi;
    scgi_temp_path {folder}/tmp/scgi;
    server {{
        listen {HOST}:{self.port} backlog=4096;
        root {www};
        location /obj/ {{ add_header Cache-Control "max-age=3600"; }}
        location ~ ^/miss/(2k|100k)/ {{
            add_header Cache-Control "max-age=3600";
            rewrite ^/miss/([^/]+)/ /obj/$1 break;
        }}
        location = /big {{ add_header Cache-Control "no-store"; }}
        location = /status {{ stub_status; }}
    }}
}}
""")
        self.server = Server("nginx", folder,
                             pinned(cpus, [os.path.join(root, "usr/sbin/nginx"), "-p", folder, "-e",
                                           os.path.join(folder, "error.log"), "-c", conf]))
        if not wait_port(self.port, self.server.proc):
            raise SystemExit("nginx did not start:\n" + self.server.tail())

    def url(self, path):
        return f"http://{self.host}{path}"

    def requests(self):
        """Requests nginx has answered so far (less the ones asking this)."""
        answer = b""
        with socket.create_connection((HOST, self.port), 5) as s:
            s.sendall(f"GET /status HTTP/1.1\r\nHost: {self.host}\r\nConnection: close\r\n\r\n".encode())
            while True:
                piece = s.recv(65536)
                if not piece:
                    break
                answer += piece
        m = re.search(rb"\n\s*(\d+)\s+(\d+)\s+(\d+)\s*\n", answer)
        return int(m.group(3))

    def stop(self):
        self.server.stop()


# ---------------------------------------------------------------- proxies


def start_pxproxy(ctx, folder, port):
    run_dir = os.path.join(folder, "run")
    os.makedirs(run_dir, mode=0o700)
    # Its exit event lives in a folder of this run's own; destinations are
    # the loopback only, so nothing is ever looked up.
    return Server("pxproxy", folder,
                  pinned(ctx.cpus_proxy, [ctx.pxproxy, f"-p{port}", f"-S{CACHE_MB}", "-N127.0.0.0/8"]),
                  env={"XDG_RUNTIME_DIR": run_dir})


def start_squid(ctx, folder, port):
    share = os.path.join(ctx.root, "usr/share/squid")
    hosts = os.path.join(folder, "hosts")
    with open(hosts, "w") as f:
        f.write("127.0.0.1 localhost\n")
    conf = os.path.join(folder, "squid.conf")
    with open(conf, "w") as f:
        f.write(f"""
http_port {HOST}:{port}
visible_hostname proxy-peers
# Names: none is ever sent to a resolver but the loopback's, and the
# bench's URLs name 127.0.0.1 only.
dns_nameservers 127.0.0.1
hosts_file {hosts}
acl loopback_dst dst 127.0.0.0/8
acl loopback_src src 127.0.0.0/8
http_access deny !loopback_dst
http_access allow loopback_src
http_access deny all
cache_mem {CACHE_MB} MB
maximum_object_size_in_memory 1 MB
max_filedescriptors 16384
client_idle_pconn_timeout 120 seconds
pid_filename {folder}/squid.pid
cache_log {folder}/cache.log
access_log none
coredump_dir {folder}
netdb_filename none
pinger_enable off
unlinkd_program {ctx.root}/usr/lib/squid/unlinkd
icp_port 0
htcp_port 0
shutdown_lifetime 1 second
error_directory {share}/errors/en
mime_table {share}/mime.conf
icon_directory {share}/icons
""")
        if os.geteuid() == 0:
            f.write("cache_effective_user nobody\n")
    if os.geteuid() == 0:
        shutil.chown(folder, "nobody")
    return Server("squid", folder, pinned(ctx.cpus_proxy, [os.path.join(ctx.root, "usr/sbin/squid"), "-N", "-f", conf]),
                  env={"LD_LIBRARY_PATH": ctx.libs})


def start_trafficserver(ctx, folder, port):
    etc = os.path.join(folder, "etc")
    shutil.copytree(os.path.join(ctx.root, "etc/trafficserver"), etc)
    for d in ("var", "run", "log", "cache"):
        os.makedirs(os.path.join(folder, d))
    threads = len(ctx.cpus_proxy or [0, 1, 2, 3])
    records = f"""
CONFIG proxy.config.http.server_ports STRING {port}:ip-in={HOST}
CONFIG proxy.config.admin.user_id STRING #-1
CONFIG proxy.config.proxy_name STRING proxy-peers
CONFIG proxy.config.exec_thread.autoconfig INT 0
CONFIG proxy.config.exec_thread.limit INT {threads}
CONFIG proxy.config.exec_thread.affinity INT 0
CONFIG proxy.config.accept_threads INT 1
CONFIG proxy.config.url_remap.remap_required INT 0
CONFIG proxy.config.reverse_proxy.enabled INT 0
CONFIG proxy.config.http.cache.http INT 1
CONFIG proxy.config.http.connect_ports STRING 1-65535
CONFIG proxy.config.cache.ram_cache.size INT 33554432
CONFIG proxy.config.log.logging_enabled INT 0
CONFIG proxy.config.diags.debug.enabled INT 0
CONFIG proxy.config.net.connections_throttle INT 10000
CONFIG proxy.config.dns.nameservers STRING 127.0.0.1
CONFIG proxy.config.dns.resolv_conf STRING NULL
CONFIG proxy.config.hostdb.host_file.path STRING {folder}/hosts
CONFIG proxy.config.body_factory.template_sets_dir STRING {etc}/body_factory
"""
    # Names: resolved by no one but a resolver on the loopback (there is
    # none), and the bench's URLs name 127.0.0.1 only.
    with open(os.path.join(folder, "hosts"), "w") as f:
        f.write("127.0.0.1 localhost\n")
    with open(os.path.join(etc, "records.config"), "w") as f:
        f.write(records)
    # Its disk cache: a file of the same size as the others' caches, made
    # here (it does not create one).
    with open(os.path.join(folder, "cache", "cache.db"), "wb") as f:
        f.truncate(CACHE_MB << 20)
    with open(os.path.join(etc, "storage.config"), "w") as f:
        f.write(f"{folder}/cache/cache.db {CACHE_MB}M\n")
    with open(os.path.join(etc, "ip_allow.yaml"), "w") as f:
        f.write("ip_allow:\n"
                "  - {apply: in, ip_addrs: 127.0.0.0/8, action: allow, methods: ALL}\n"
                "  - {apply: in, ip_addrs: 0/0, action: deny, methods: ALL}\n"
                "  - {apply: out, ip_addrs: 127.0.0.0/8, action: allow, methods: ALL}\n"
                "  - {apply: out, ip_addrs: 0/0, action: deny, methods: ALL}\n")
    for name in ("remap.config", "plugin.config", "parent.config"):
        open(os.path.join(etc, name), "w").close()
    lib = os.path.join(ctx.root, "usr/lib/trafficserver")
    with open(os.path.join(folder, "runroot.yaml"), "w") as f:
        f.write(f"prefix: {folder}\nexec_prefix: {ctx.root}/usr\nbindir: {ctx.root}/usr/bin\n"
                f"sbindir: {ctx.root}/usr/sbin\nsysconfdir: {etc}\ndatadir: {ctx.root}/usr/share/trafficserver\n"
                f"includedir: {ctx.root}/usr/include\nlibdir: {lib}\nlibexecdir: {lib}/modules\n"
                f"localstatedir: {folder}/var\nruntimedir: {folder}/run\nlogdir: {folder}/log\n"
                f"cachedir: {folder}/cache\n")
    return Server("trafficserver", folder,
                  pinned(ctx.cpus_proxy, [os.path.join(ctx.root, "usr/bin/traffic_server"),
                                          f"--run-root={folder}/runroot.yaml"]),
                  env={"LD_LIBRARY_PATH": ctx.libs, "TS_RUNROOT": f"{folder}/runroot.yaml"})


def start_tinyproxy(ctx, folder, port):
    conf = os.path.join(folder, "tinyproxy.conf")
    with open(os.path.join(folder, "filter"), "w") as f:
        f.write("^127\\.\n")
    with open(conf, "w") as f:
        f.write(f"Port {port}\nListen {HOST}\nTimeout 120\nAllow 127.0.0.1\nMaxClients 4096\nLogLevel Critical\n"
                f"PidFile \"{folder}/tinyproxy.pid\"\n"
                # The destinations: the loopback only, as pxproxy's rule.
                f"Filter \"{folder}/filter\"\nFilterDefaultDeny Yes\nFilterType ere\n")
    return Server("tinyproxy", folder, pinned(ctx.cpus_proxy, [os.path.join(ctx.root, "usr/bin/tinyproxy"), "-d", "-c", conf]))


STARTERS = {"pxproxy": start_pxproxy, "squid": start_squid, "trafficserver": start_trafficserver,
            "tinyproxy": start_tinyproxy}
CACHES = {"pxproxy": True, "squid": True, "trafficserver": True, "tinyproxy": False}


# ---------------------------------------------------------------- load

LUA = r"""
-- The request target is the absolute URL (a proxy request); with a third
-- argument every request gets a URL of its own.
local threads = {}
function setup(thread)
  thread:set("id", #threads)
  table.insert(threads, thread)
end
function init(args)
  url, host, unique = args[1], args[2], args[3] == "unique"
  n = 0
  fixed = wrk.format("GET", url, {Host = host})
end
function request()
  if not unique then return fixed end
  n = n + 1
  return wrk.format("GET", url .. id .. "-" .. n, {Host = host})
end
function done(summary, latency, requests)
  local e = summary.errors
  io.write(string.format("RESULT {\"requests\": %d, \"us\": %d, \"connect\": %d, \"read\": %d, \"write\": %d, " ..
    "\"status\": %d, \"timeout\": %d, \"p50\": %d, \"p99\": %d}\n", summary.requests, summary.duration,
    e.connect, e.read, e.write, e.status, e.timeout, latency:percentile(50), latency:percentile(99)))
end
"""


def wrk(ctx, port, url, connections, duration, unique=False):
    threads = min(connections, max(1, len(ctx.cpus_load or [0, 1, 2, 3])))
    cmd = pinned(ctx.cpus_load, [ctx.wrk, "-t", str(threads), "-c", str(connections), "-d", f"{duration}s",
                                 "--timeout", "5s", "-s", ctx.lua, f"http://{HOST}:{port}/", "--", url,
                                 ctx.origin.host] + (["unique"] if unique else []))
    out = subprocess.run(cmd, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True,
                         env={**os.environ, "LD_LIBRARY_PATH": ctx.libs}, timeout=duration + 60).stdout
    m = re.search(r"^RESULT (\{.*\})$", out, re.M)
    if not m:
        raise RuntimeError("wrk gave no result:\n" + out[-2000:])
    r = json.loads(m.group(1))
    socket_errors = r["connect"] + r["read"] + r["write"] + r["timeout"]
    seconds = r["us"] / 1e6
    # wrk counts answers of 400 and above as status errors; the rate is of
    # the good answers only.
    return {"rate": (r["requests"] - r["status"]) / seconds, "p50": r["p50"] / 1000, "p99": r["p99"] / 1000,
            "errors": r["status"] + socket_errors, "requests": r["requests"],
            "kinds": {k: r[k] for k in ("status", "connect", "read", "write", "timeout") if r[k]}}


def recv_until(s, marker, step, failure):
    got = b""
    while marker not in got:
        piece = s.recv(step)
        if not piece:
            raise RuntimeError(failure)
        got += piece
    return got


def download(port, url, host, connect=None):
    """MiB/s of one whole 100 MB answer; through a CONNECT tunnel when
    connect names the origin."""
    with socket.create_connection((HOST, port), 30) as s:
        s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        start = time.perf_counter()
        if connect:
            s.sendall(f"CONNECT {connect} HTTP/1.1\r\nHost: {connect}\r\n\r\n".encode())
            # A byte at a time: what follows the head is the tunnel's.
            head = recv_until(s, b"\r\n\r\n", 1, "tunnel closed before its answer")
            if not re.match(rb"HTTP/1\.[01] 200", head):
                raise RuntimeError("tunnel refused: " + head.split(b"\r\n")[0].decode("latin-1"))
        s.sendall(f"GET {url} HTTP/1.1\r\nHost: {host}\r\nConnection: close\r\n\r\n".encode())
        buf = bytearray(4 << 20)
        view = memoryview(buf)
        total, head = 0, b""
        while True:
            n = s.recv_into(view)
            if not n:
                break
            if len(head) < 65536 and b"\r\n\r\n" not in head:
                head += bytes(view[:n])
            total += n
        took = time.perf_counter() - start
    head_len = head.find(b"\r\n\r\n") + 4
    if head_len < 4 or not re.match(rb"HTTP/1\.[01] 200", head):
        raise RuntimeError("download failed: " + head[:80].decode("latin-1"))
    body = total - head_len
    # A proxy may send the body chunked; its framing adds a little.
    if body < BIG or body > BIG + BIG // 100:
        raise RuntimeError(f"download gave {body} bytes of {BIG}")
    return BIG / took / (1 << 20)


def idle_under_load(ctx, proxy, port, count, duration):
    """count kept-alive clients, each after one answer, while wrk loads the
    proxy; then each asks again on its connection."""
    url = ctx.origin.url("/obj/2k")
    req = f"GET {url} HTTP/1.1\r\nHost: {ctx.origin.host}\r\n{KEEP_ALIVE}\r\n\r\n".encode()
    clients, kept_first = [], 0
    for _ in range(count):
        try:
            s = socket.create_connection((HOST, port), 5)
            s.sendall(req)
            a = read_answer(s, time.monotonic() + 5)
        except OSError:
            continue
        if a and 200 <= a[0] < 300 and a[2]:
            clients.append(s)
            kept_first += 1
        else:
            s.close()
    load = wrk(ctx, port, url, 50, duration)
    rss, fds = memory_and_fds(proxy.pid)
    # Every idle one asks at once, then the answers are read in turn.
    asked = []
    for s in clients:
        try:
            s.sendall(req)
            asked.append(s)
        except OSError:
            s.close()
    usable = 0
    deadline = time.monotonic() + 15
    for s in asked:
        a = read_answer(s, deadline)
        usable += 1 if a and 200 <= a[0] < 300 else 0
        s.close()
    return {"kept": usable, "count": count, "first": kept_first, "rss": rss, "fds": fds, "load": load}


def tunnel_loop(port, host, cpus, stop):
    if cpus:
        os.sched_setaffinity(0, cpus)
    while not stop.is_set():
        try:
            download(port, "/big", host, connect=host)
        except (OSError, RuntimeError):
            pass


def heartbeat_ms(port):
    start = time.perf_counter()
    with socket.create_connection((HOST, port), 5) as s:
        s.sendall(b"GET http://127.0.0.1/heartbeat HTTP/1.1\r\nX-HEARTBEAT: 1\r\n\r\n")
        recv_until(s, b"X-HEARTBEAT: 1", 4096, "heartbeat unanswered")
    return (time.perf_counter() - start) * 1000


def heartbeats(ctx, port, tunnels):
    """pxproxy's heartbeat answer time (p50, p99, max in ms) with no load,
    then while `tunnels` CONNECT downloads run at full speed, each in a
    process of its own (the bench's threads would share one interpreter)."""
    def sample():
        t = sorted(heartbeat_ms(port) for _ in range(300))
        return t[len(t) // 2], t[int(len(t) * 0.99)], t[-1]
    quiet = sample()
    stop = multiprocessing.Event()
    procs = [multiprocessing.Process(target=tunnel_loop, args=(port, ctx.origin.host, ctx.cpus_load, stop))
             for _ in range(tunnels)]
    for p in procs:
        p.start()
    try:
        time.sleep(1)
        loaded = sample()
    finally:
        stop.set()
        for p in procs:
            p.join()
    return {"quiet": quiet, "loaded": loaded, "tunnels": tunnels}


# ---------------------------------------------------------------- rows

WRK_ROWS = [(kind, size, conns) for kind in ("hit", "miss") for size in ("2k", "100k") for conns in (50, 200)]


def row_name(kind, size, conns):
    return f"{kind} {'2 KB' if size == '2k' else '100 KB'}, {conns} conns"


def warm(ctx, port, name):
    """Fetches the hit objects until the proxy answers them from its cache
    (the origin sees no request for a few more); False if it never does."""
    if not CACHES[name]:
        return True
    for size in ("2k", "100k"):
        url = ctx.origin.url(f"/obj/{size}")
        for _ in range(3):
            get(port, url, ctx.origin.host)
        before = ctx.origin.requests()
        for _ in range(5):
            get(port, url, ctx.origin.host)
        # The second count includes its own request.
        if ctx.origin.requests() - before > 1:
            return False
    return True


def measure(ctx, name):
    folder = os.path.join(ctx.work, name)
    os.makedirs(folder)
    port = free_port()
    proxy = STARTERS[name](ctx, folder, port)
    result = {"notes": []}
    try:
        if not wait_port(port, proxy.proc, 60):
            raise RuntimeError(f"{name} did not start:\n" + proxy.tail())
        # Ready when a proxied request is answered (trafficserver opens its
        # cache after it listens).
        deadline = time.monotonic() + 60
        while True:
            a = get(port, ctx.origin.url("/obj/2k"), ctx.origin.host, 5)
            if a and a[0] == 200:
                break
            if time.monotonic() > deadline or proxy.proc.poll() is not None:
                raise RuntimeError(f"{name} answers no proxied request ({a}):\n" + proxy.tail())
            time.sleep(0.5)
        if not warm(ctx, port, name):
            result["notes"].append("hit rows: the warmed objects still reached the origin")
        for kind, size, conns in WRK_ROWS:
            before = ctx.origin.requests()
            path = f"/obj/{size}" if kind == "hit" else f"/miss/{size}/{conns}-"
            r = wrk(ctx, port, ctx.origin.url(path), conns, ctx.duration, unique=kind == "miss")
            r["origin"] = ctx.origin.requests() - before - 1
            result[(kind, size, conns)] = r
            log(f"  {name}: {row_name(kind, size, conns)}: {r['rate']:.0f}/s, p50 {r['p50']:.2f} ms, "
                f"p99 {r['p99']:.2f} ms, {r['errors']} errors {r['kinds'] or ''}, origin asked {r['origin']} times")
        result.update(downloads(ctx, port))
        log(f"  {name}: download {mib(result['download'])}, tunnel {mib(result['tunnel'])}, "
            f"direct beside them {mib(result['direct'])}")
        if name == "pxproxy":
            result["heartbeat"] = heartbeats(ctx, port, 4 if ctx.repeats == 1 else 16)
        result["idle"] = idle_under_load(ctx, proxy, port, ctx.idle, ctx.duration)
        i = result["idle"]
        log(f"  {name}: idle {i['kept']}/{i['count']} usable, {i['rss'] / 2**20:.1f} MB, {i['fds']} fds")
    finally:
        proxy.stop()
    return result


def mib(v):
    return f"{v:.0f} MiB/s" if isinstance(v, float) else f"failed: {v}"


def downloads(ctx, port):
    """Median MiB/s of the direct GET, the proxied one and the tunnel, taken
    in turns (one of each a round) so that all three see the same machine:
    at 2 GiB/s a download lasts 50 ms, and on a virtual machine its rate
    moves by 2-4x between runs and over minutes with no change in either
    path. A kind that failed gives its reason instead."""
    kinds = {"direct": lambda: download(ctx.origin.port, "/big", ctx.origin.host),
             "download": lambda: download(port, ctx.origin.url("/big"), ctx.origin.host),
             "tunnel": lambda: download(port, "/big", ctx.origin.host, connect=ctx.origin.host)}
    speeds = {k: [] for k in kinds}
    failed = {}
    for _ in range(ctx.repeats):
        for k, fn in kinds.items():
            if k in failed:
                continue
            try:
                speeds[k].append(fn())
            except (OSError, RuntimeError) as e:
                failed[k] = str(e)
    return {k: failed.get(k) or statistics.median(speeds[k]) for k in kinds}


# ---------------------------------------------------------------- table


def fmt_rate(v):
    return f"{v:,.0f}" if v >= 100 else f"{v:.1f}"


def ratio(v, base):
    if not isinstance(v, (int, float)) or not isinstance(base, (int, float)) or base == 0:
        return ""
    return f" ({v / base:.2f}×)"


def verdict(ok):
    return "met" if ok else "missed"


def table(results, names, idle_count):
    px = results.get("pxproxy")
    # The goal compares pxproxy with the direct downloads taken beside its
    # own; without pxproxy, the first proxy's stand in.
    paired = px or next((results[n] for n in names if n in results), {})
    direct = paired.get("direct") if isinstance(paired.get("direct"), float) else None
    heads = ["row"] + names + (["direct"] if direct else []) + (["pxproxy's goal"] if px else [])
    rows = []
    goals = {"errors": [], "squid": [], "ats": [], "floor": []}

    def cell(name, value, text):
        if name == "pxproxy" or not px:
            return text
        return text + ratio(value, px_value)

    for key in WRK_ROWS:
        kind = key[0]
        px_value = px[key]["rate"] if px and key in px else None
        line = [row_name(*key) + ": answers/s"]
        for n in names:
            r = results[n].get(key) if n in results else None
            line.append(cell(n, r["rate"], fmt_rate(r["rate"])) if r else "-")
        if direct:
            line.append("")
        if px and key in px:
            goal = []
            if "squid" in results and key in results["squid"]:
                ok = px_value > results["squid"][key]["rate"]
                goals["squid"].append((row_name(*key), ok))
                goal.append(f"> squid: {verdict(ok)}")
            if kind == "hit" and "trafficserver" in results and key in results["trafficserver"]:
                ok = px_value >= results["trafficserver"][key]["rate"]
                goals["ats"].append((row_name(*key), ok))
                goal.append(f"≥ trafficserver: {verdict(ok)}")
            line.append("; ".join(goal))
        rows.append(line)
        line = ["  p50 / p99 (ms)"]
        for n in names:
            r = results[n].get(key) if n in results else None
            line.append(f"{r['p50']:.2f} / {r['p99']:.2f}" if r else "-")
        rows.append(line + ([""] if direct else []) + ([""] if px else []))
        line = ["  errors"]
        for n in names:
            r = results[n].get(key) if n in results else None
            line.append(f"{r['errors']:,} of {r['requests']:,}" if r else "-")
        if direct:
            line.append("")
        if px and key in px:
            goals["errors"].append((row_name(*key), px[key]["errors"] == 0))
            line.append(f"0: {verdict(px[key]['errors'] == 0)}")
        rows.append(line)
    for key, title in (("download", "100 MB download (MiB/s)"), ("tunnel", "100 MB CONNECT tunnel (MiB/s)")):
        px_value = px.get(key) if px else None
        line = [title]
        for n in names:
            v = results[n].get(key) if n in results else None
            line.append("-" if v is None else cell(n, v, fmt_rate(v)) if isinstance(v, float) else "failed")
        if direct:
            line.append(fmt_rate(direct))
        if px:
            goal = []
            if isinstance(px_value, float):
                if direct:
                    ok = px_value >= 0.9 * direct
                    goals["floor"].append((title, ok))
                    goal.append(f"≥ 0.9× direct ({px_value / direct:.2f}×): {verdict(ok)}")
                sq = results.get("squid", {}).get(key)
                if isinstance(sq, float):
                    goals["squid"].append((title, px_value > sq))
                    goal.append(f"> squid: {verdict(px_value > sq)}")
            else:
                goals["errors"].append((title, False))
                goal.append("failed")
            line.append("; ".join(goal))
        rows.append(line)
    idle = {n: results[n]["idle"] for n in names if n in results and "idle" in results[n]}
    px_idle = idle.get("pxproxy")
    px_value = px_idle["kept"] if px_idle else None
    line = [f"{idle_count} idle kept-alive + load: still usable"]
    line += [cell(n, idle[n]["kept"], f"{idle[n]['kept']}") if n in idle else "-" for n in names]
    rows.append(line + ([""] if direct else []) +
                ([f"{idle_count} of {idle_count}: {verdict(px_value == idle_count)}"] if px_idle else []))
    px_value = px_idle["rss"] if px_idle else None
    line = ["  resident memory (MB)"]
    line += [cell(n, idle[n]["rss"], f"{idle[n]['rss'] / 2**20:.1f}") if n in idle else "-" for n in names]
    rss_goal = ""
    if px_idle:
        rss_goal = (f"< 32 MB at 2000: {verdict(px_idle['rss'] < 32 * 2**20)}" if idle_count >= 2000
                    else "(32 MB goal is at 2000)")
    rows.append(line + ([""] if direct else []) + ([rss_goal] if px_idle else []))
    line = ["  descriptors"] + [f"{idle[n]['fds']}" if n in idle else "-" for n in names]
    rows.append(line + ([""] if direct else []) + ([""] if px_idle else []))
    px_value = px_idle["load"]["rate"] if px_idle else None
    line = ["  load beside them, hit 2 KB, 50 conns: answers/s (errors)"]
    line += [cell(n, idle[n]["load"]["rate"], f"{fmt_rate(idle[n]['load']['rate'])} ({idle[n]['load']['errors']})")
             if n in idle else "-" for n in names]
    if px_idle:
        goals["errors"].append(("idle load", px_idle["load"]["errors"] == 0))
    rows.append(line + ([""] if direct else []) +
                ([f"0 errors: {verdict(px_idle['load']['errors'] == 0)}"] if px_idle else []))

    out = ["| " + " | ".join(heads) + " |", "|" + "---|" * len(heads)]
    out += ["| " + " | ".join(r) + " |" for r in rows]
    if px:
        out.append("")
        out.append("pxproxy's goals:")
        summary = [
            ("0 errors on every row", goals["errors"]),
            (f"{idle_count} of {idle_count} idle connections kept",
             [("idle", px_idle["kept"] == idle_count)] if px_idle else []),
            ("ahead of squid on every row", goals["squid"]),
            ("at least level with trafficserver on cache hits", goals["ats"]),
            ("downloads and tunnels ≥ 0.9× direct", goals["floor"]),
            ("resident memory under 32 MB at 2000 connections",
             [("idle", px_idle["rss"] < 32 * 2**20)] if px_idle and idle_count >= 2000 else []),
        ]
        for title, checks in summary:
            if not checks:
                out.append(f"- {title}: not measured in this run")
                continue
            missed = [n for n, ok in checks if not ok]
            out.append(f"- {title}: " + (verdict(True) if not missed else "missed (" + "; ".join(missed) + ")"))
    return "\n".join(out)


# ---------------------------------------------------------------- main


class Context:
    pass


def main():
    ap = argparse.ArgumentParser(description="pxproxy side by side with peer proxies")
    ap.add_argument("--build", default="build", help="the build folder with pxproxy; peers are unpacked there")
    ap.add_argument("--only", help="proxies to run, comma-separated: " + ",".join(PROXIES))
    ap.add_argument("--smoke", action="store_true", help="a few seconds a row, pxproxy and squid (CI)")
    ap.add_argument("--duration", type=int, help="seconds of load per row (default 10; 2 with --smoke)")
    ap.add_argument("--cpus", help="CPUs to spread proxy, load and origin over, as 4-11 or 0,2,4 (default: all this process may use)")
    args = ap.parse_args()
    if not sys.platform.startswith("linux"):
        raise SystemExit("Linux only: the figures come from /proc")
    names = args.only.split(",") if args.only else SMOKE_PROXIES if args.smoke else PROXIES
    for n in names:
        if n not in PROXIES:
            raise SystemExit(f"unknown proxy {n!r}; known: {', '.join(PROXIES)}")
    ctx = Context()
    ctx.duration = args.duration or (2 if args.smoke else 10)
    ctx.idle = 200 if args.smoke else 2000
    # Downloads last tens of milliseconds: many are cheap, and few give no
    # steady median.
    ctx.repeats = 1 if args.smoke else 11
    build = os.path.abspath(args.build)
    ctx.pxproxy = os.path.join(build, "pxproxy")
    if "pxproxy" in names and not os.access(ctx.pxproxy, os.X_OK):
        raise SystemExit(f"no {ctx.pxproxy}: build it first")

    # Thousands of idle clients here, and as many connections in the proxy.
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    want = 65536 if hard == resource.RLIM_INFINITY else min(hard, 65536)
    resource.setrlimit(resource.RLIMIT_NOFILE, (max(soft, want), hard))

    packages = PACKAGES["origin"] + PACKAGES["load"] + [p for n in names if n in PACKAGES for p in PACKAGES[n]]
    ctx.root = unpack_peers(os.path.join(build, "peers"), packages)
    ctx.libs = library_path(ctx.root)
    ctx.wrk = os.path.join(ctx.root, "usr/bin/wrk")

    chosen = cpu_list(args.cpus) if args.cpus else sorted(os.sched_getaffinity(0))
    split = split_cpus(chosen)
    ctx.cpus_proxy, ctx.cpus_load, ctx.cpus_origin = split or (None, None, None)
    if split:
        # The bench's own clients (downloads, idle connections) count as load.
        os.sched_setaffinity(0, ctx.cpus_load)

    ctx.work = os.path.join(build, "proxy-peers")
    shutil.rmtree(ctx.work, ignore_errors=True)
    os.makedirs(ctx.work)
    ctx.lua = os.path.join(ctx.work, "proxy.lua")
    with open(ctx.lua, "w") as f:
        f.write(LUA)

    def stop(signum, frame):
        raise SystemExit(128 + signum)

    signal.signal(signal.SIGTERM, stop)
    signal.signal(signal.SIGHUP, stop)
    where = (f"proxy on CPUs {','.join(map(str, ctx.cpus_proxy))}, load on {','.join(map(str, ctx.cpus_load))}, "
             f"origin on {','.join(map(str, ctx.cpus_origin))}" if split else "not pinned (fewer than 3 CPUs)")
    log(f"proxy-peers: {len(chosen)} CPUs, {where}; {ctx.duration} s a row; {', '.join(names)}")
    os.makedirs(os.path.join(ctx.work, "origin"))
    ctx.origin = Origin(ctx.root, os.path.join(ctx.work, "origin"), ctx.cpus_origin)
    results, failed = {}, []
    try:
        try:
            download(ctx.origin.port, "/big", ctx.origin.host)
        except (OSError, RuntimeError) as e:
            raise SystemExit(f"the direct download failed: {e}")
        for name in names:
            try:
                results[name] = measure(ctx, name)
            except (RuntimeError, OSError, subprocess.SubprocessError) as e:
                log(f"{name}: not measured: {e}")
                failed.append(name)
    finally:
        ctx.origin.stop()
    print(f"\nproxy-peers: {len(chosen)} CPUs, {where}; {ctx.duration} s of load a row, "
          f"downloads the median of {ctx.repeats}, each proxy's in turns with direct ones")
    print(table(results, [n for n in names if n not in failed], ctx.idle))
    beside = [f"{n} {fmt_rate(results[n]['direct'])}" for n in names
              if n in results and isinstance(results[n].get("direct"), float)]
    if beside:
        print("direct downloads beside each proxy's (MiB/s): " + ", ".join(beside))
    for name in results:
        for note in results[name]["notes"]:
            print(f"{name}: {note}")
        for key in WRK_ROWS:
            r = results[name].get(key)
            if r and key[0] == "hit" and CACHES[name] and r["origin"] > 0:
                print(f"{name}: {row_name(*key)}: the origin was asked {r['origin']} times")
    hb = results.get("pxproxy", {}).get("heartbeat")
    if hb:
        print("pxproxy: heartbeat answer p50 / p99 / max: {:.2f} / {:.2f} / {:.2f} ms with no load, "
              "{:.2f} / {:.2f} / {:.2f} ms beside {} full-speed tunnels".format(*hb["quiet"], *hb["loaded"],
                                                                              hb["tunnels"]))
    for key in ("direct", "download", "tunnel"):
        for name in results:
            if isinstance(results[name].get(key), str):
                print(f"{name}: {key}: {results[name][key]}")
    if failed:
        print("not measured: " + ", ".join(failed))
        sys.exit(1)


if __name__ == "__main__":
    main()
