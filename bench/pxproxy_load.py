#!/usr/bin/env python3
"""pxproxy under load: the full figures behind the README section
"pxproxy under load".

Starts the built pxproxy in a scratch directory and loads it, one scenario
after the other, with what a browser and a hostile page can send: long
downloads, idle connections, slow clients, heads over 64 KiB, binary
garbage, bodies of 10 MB, a parent that never accepts. For each it prints
how the heartbeat fared (answered within the library's wait of 4 s, and
how long it took) and the proxy's descriptors, threads and memory, read
from /proc (Linux only).

    bench/pxproxy_load.py [--pxproxy build/pxproxy] [--quick]

Everything stays on 127.0.0.1; no name is resolved.
"""
import argparse
import os
import random
import shutil
import socket
import subprocess
import sys
import tempfile
import threading
import time

HOST = "127.0.0.1"
HEARTBEAT = b"GET http://127.0.0.1/heartbeat HTTP/1.1\r\nX-HEARTBEAT: 1\r\n\r\n"
LIBRARY_WAIT = 4.0


def free_port():
    with socket.socket() as s:
        s.bind((HOST, 0))
        return s.getsockname()[1]


def figures(pid):
    fds = len(os.listdir(f"/proc/{pid}/fd"))
    threads = len(os.listdir(f"/proc/{pid}/task"))
    rss = hwm = 0
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                rss = int(line.split()[1]) // 1024
            elif line.startswith("VmHWM:"):
                hwm = int(line.split()[1]) // 1024
    return {"fds": fds, "threads": threads, "rss_mb": rss, "peak_rss_mb": hwm}


def heartbeat(port):
    """Seconds until the answer, as the library reads it; None if missed."""
    start = time.monotonic()
    try:
        with socket.create_connection((HOST, port), timeout=LIBRARY_WAIT) as s:
            s.sendall(HEARTBEAT)
            s.settimeout(LIBRARY_WAIT)
            answer = s.recv(1023)
    except OSError:
        return None
    if answer.startswith(b"HTTP/1.0 200") and b"X-HEARTBEAT" in answer:
        return time.monotonic() - start
    return None


class Sampler:
    """Heartbeats at the monitor's quickest pace and /proc figures, until stopped."""

    def __init__(self, proxy, period=0.25):
        self.proxy, self.period = proxy, period
        self.latencies, self.missed, self.peak = [], 0, {}
        self.done = threading.Event()
        self.thread = threading.Thread(target=self.run, daemon=True)
        self.thread.start()

    def run(self):
        while not self.done.wait(self.period):
            t = heartbeat(self.proxy.port)
            if t is None:
                self.missed += 1
            else:
                self.latencies.append(t)
            f = figures(self.proxy.pid)
            for k, v in f.items():
                self.peak[k] = max(self.peak.get(k, 0), v)

    def stop(self):
        self.done.set()
        self.thread.join()
        n = len(self.latencies) + self.missed
        worst = max(self.latencies) if self.latencies else 0
        return (f"heartbeats {len(self.latencies)}/{n} answered, slowest {worst:.3f} s; "
                f"peak {self.peak.get('fds', 0)} descriptors, {self.peak.get('threads', 0)} threads, "
                f"{self.peak.get('rss_mb', 0)} MB resident")


class Proxy:
    def __init__(self, exe, switches=()):
        self.dir = tempfile.mkdtemp(prefix="pxproxy-load-")
        self.port = free_port()
        # Destinations limited to the loopback: nothing is ever looked up or
        # reached elsewhere, whatever a scenario sends.
        self.process = subprocess.Popen([os.path.abspath(exe), f"-p{self.port}", "-N127.0.0.0/8", *switches], cwd=self.dir,
                                        stderr=subprocess.DEVNULL)
        self.pid = self.process.pid
        deadline = time.monotonic() + 5
        while heartbeat(self.port) is None:
            if time.monotonic() > deadline or self.process.poll() is not None:
                raise SystemExit("pxproxy did not start")
        time.sleep(0.2)  # let the heartbeat's socket close before the idle figure
        self.idle = figures(self.pid)

    def back_to_idle(self, within=10.0):
        deadline = time.monotonic() + within
        start = time.monotonic()
        while time.monotonic() < deadline:
            f = figures(self.pid)
            if f["fds"] == self.idle["fds"] and f["threads"] == self.idle["threads"]:
                return f"back to idle ({f['fds']} descriptors, {f['threads']} threads) after {time.monotonic() - start:.2f} s"
            time.sleep(0.05)
        f = figures(self.pid)
        return f"NOT back to idle: {f['fds']} descriptors, {f['threads']} threads"

    def stop(self):
        self.process.terminate()
        self.process.wait(10)
        shutil.rmtree(self.dir, ignore_errors=True)


class Parent:
    """A parent proxy on a loopback port, a thread per connection."""

    def __init__(self):
        self.sock = socket.socket()
        self.sock.bind((HOST, 0))
        self.sock.listen(512)
        self.port = self.sock.getsockname()[1]
        threading.Thread(target=self.accept, daemon=True).start()

    def accept(self):
        while True:
            try:
                c, _ = self.sock.accept()
            except OSError:
                return
            threading.Thread(target=self.run, args=(c,), daemon=True).start()

    def run(self, c):
        try:
            data = b""
            while b"\r\n\r\n" not in data:
                piece = c.recv(65536)
                if not piece:
                    return
                data += piece
            head, _, body = data.partition(b"\r\n\r\n")
            self.serve(c, head, body)
        except OSError:
            pass
        finally:
            c.close()

    def close(self):
        self.sock.close()


class HoldingParent(Parent):
    """Answers every request with a 200 head, then a kilobyte every 50 ms until released."""

    def __init__(self):
        self.released = threading.Event()
        super().__init__()

    def serve(self, c, head, body):
        c.sendall(b"HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\n\r\n")
        while not self.released.wait(0.05):
            c.sendall(b"d" * 1024)
        c.sendall(b"end")

    def close(self):
        self.released.set()
        super().close()


class SinkParent(Parent):
    """Reads a request and its Content-Length body, answers 200 hello."""

    def serve(self, c, head, body):
        length = 0
        for line in head.split(b"\r\n"):
            if line.lower().startswith(b"content-length:"):
                length = int(line.split(b":", 1)[1])
        got = len(body)
        while got < length:
            piece = c.recv(1 << 20)
            if not piece:
                return
            got += len(piece)
        c.sendall(b"HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello")


def get(port, path):
    s = socket.create_connection((HOST, port))
    # Read to the end of the connection: the client says it ends there.
    s.sendall(f"GET http://127.0.0.1/{path} HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n".encode())
    return s


def read_all(sockets, within):
    deadline = time.monotonic() + within
    answers = []
    for s in sockets:
        data = b""
        try:
            while True:
                s.settimeout(max(0.01, deadline - time.monotonic()))
                piece = s.recv(65536)
                if not piece:
                    break
                data += piece
        except OSError:
            pass
        s.close()
        answers.append(data)
    return answers


def scenario(title):
    print(f"\n== {title}")


def downloads_and_idle(exe, downloads, idlers):
    scenario(f"{downloads} downloads streaming through the parent and {idlers} idle connections")
    parent = HoldingParent()
    proxy = Proxy(exe, ["-P127.0.0.1", f"-D{parent.port}"])
    print(f"idle: {proxy.idle}")
    sampler = Sampler(proxy)
    clients = [get(proxy.port, f"file{i}") for i in range(downloads)]
    idle = [socket.create_connection((HOST, proxy.port)) for _ in range(idlers)]
    time.sleep(8)  # past the head deadline, so that the idle ones are seen out
    print(sampler.stop())
    parent.released.set()
    answers = read_all(clients, 60)
    # The parent ends its answer by closing; to a 1.1 client the proxy sends
    # it chunked, so a whole one ends with the last chunk after "end".
    ok = sum(1 for a in answers if a.startswith(b"HTTP/1.1 200") and a.endswith(b"end\r\n0\r\n\r\n"))
    print(f"downloads complete: {ok}/{downloads}")
    for s in idle:
        s.close()
    print(proxy.back_to_idle())
    proxy.stop()
    parent.close()


def unresponsive_parent(exe, forwards):
    scenario(f"{forwards} concurrent forwards to a parent whose accept queue is full")
    stuck = socket.socket()
    stuck.bind((HOST, 0))
    stuck.listen(0)
    filling = []
    while True:
        s = socket.socket()
        s.settimeout(0.2)
        try:
            s.connect(stuck.getsockname())
            filling.append(s)
        except OSError:
            s.close()
            break
    proxy = Proxy(exe, ["-P127.0.0.1", f"-D{stuck.getsockname()[1]}"])
    print(f"idle: {proxy.idle}")
    sampler = Sampler(proxy)
    start = time.monotonic()
    clients = [get(proxy.port, f"page{i}") for i in range(forwards)]
    answers = read_all(clients, 120)
    took = time.monotonic() - start
    print(sampler.stop())
    bad = sum(1 for a in answers if a.startswith(b"HTTP/1.0 502"))
    busy = sum(1 for a in answers if a.startswith(b"HTTP/1.0 503"))
    print(f"answered 502: {bad}, 503: {busy}, of {forwards}, all within {took:.1f} s")
    print(proxy.back_to_idle(1.0))
    proxy.stop()
    for s in filling:
        s.close()
    stuck.close()


def slow_reconnecting(exe, clients, seconds):
    scenario(f"{clients} slow clients (a byte every 100 ms), reconnecting, for {seconds} s")
    proxy = Proxy(exe)
    print(f"idle: {proxy.idle}")
    sampler = Sampler(proxy)
    end = time.monotonic() + seconds
    refused = [0]

    def client():
        while time.monotonic() < end:
            try:
                with socket.create_connection((HOST, proxy.port)) as s:
                    for b in b"GET http://127.0.0.1/slow HTTP/1.1\r\nX-Filler: " + b"x" * 200:
                        s.send(bytes([b]))
                        time.sleep(0.1)
                        if time.monotonic() > end:
                            break
            except OSError:
                refused[0] += 1

    threads = [threading.Thread(target=client) for _ in range(clients)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    print(sampler.stop())
    print(f"connections cut by the head deadline: {refused[0]}")
    print(proxy.back_to_idle())
    proxy.stop()


def abuse(exe):
    scenario("heads over 64 KiB, binary garbage and bodies of 10 MB, all at once")
    parent = SinkParent()
    proxy = Proxy(exe, ["-P127.0.0.1", f"-D{parent.port}"])
    print(f"idle: {proxy.idle}")
    sampler = Sampler(proxy)
    results = {"large": 0, "garbage": 0, "bodies": 0}
    lock = threading.Lock()

    def large():
        with socket.create_connection((HOST, proxy.port)) as s:
            try:
                s.sendall(b"GET http://127.0.0.1/ HTTP/1.1\r\n" + (b"X-Filler: " + b"y" * 1000 + b"\r\n") * 70)
            except OSError:
                pass
            if read_all([s], 10)[0].startswith(b"HTTP/1.0 400"):
                with lock:
                    results["large"] += 1

    def garbage(seed):
        r = random.Random(seed)
        with socket.create_connection((HOST, proxy.port)) as s:
            data = bytes(r.getrandbits(8) for _ in range(4096))
            if seed % 2:
                data = data[:2048] + b"\r\n\r\n" + data[2048:]
            try:
                s.sendall(data)
            except OSError:
                pass
            a = read_all([s], 10)[0]
            if not a or a.startswith(b"HTTP/1.0 "):
                with lock:
                    results["garbage"] += 1

    def body():
        size = 10 * 1024 * 1024
        with socket.create_connection((HOST, proxy.port)) as s:
            s.sendall(f"POST http://127.0.0.1/up HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: {size}\r\n\r\n".encode())
            s.sendall(b"z" * size)
            if b"hello" in read_all([s], 30)[0]:
                with lock:
                    results["bodies"] += 1

    threads = [threading.Thread(target=large) for _ in range(20)]
    threads += [threading.Thread(target=garbage, args=(i,)) for i in range(200)]
    threads += [threading.Thread(target=body) for _ in range(4)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    print(sampler.stop())
    print(f"heads over 64 KiB refused 400: {results['large']}/20; garbage answered or closed: "
          f"{results['garbage']}/200; 10 MB bodies passed on: {results['bodies']}/4")
    print(proxy.back_to_idle())
    proxy.stop()
    parent.close()


def simultaneous_heartbeats(exe, count):
    scenario(f"{count} simultaneous heartbeats")
    proxy = Proxy(exe)
    times = [None] * count

    def one(i):
        times[i] = heartbeat(proxy.port)

    start = time.monotonic()
    threads = [threading.Thread(target=one, args=(i,)) for i in range(count)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    answered = [t for t in times if t is not None]
    print(f"answered {len(answered)}/{count} in {time.monotonic() - start:.2f} s, slowest {max(answered):.3f} s")
    print(proxy.back_to_idle())
    proxy.stop()


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--pxproxy", default="build/pxproxy")
    ap.add_argument("--quick", action="store_true", help="smaller numbers, for a look")
    args = ap.parse_args()
    if not sys.platform.startswith("linux"):
        raise SystemExit("the figures come from /proc: Linux only")
    q = args.quick
    downloads_and_idle(args.pxproxy, 30 if q else 100, 100 if q else 300)
    unresponsive_parent(args.pxproxy, 16 if q else 64)
    unresponsive_parent(args.pxproxy, 16 if q else 200)
    slow_reconnecting(args.pxproxy, 10 if q else 70, 6 if q else 15)
    abuse(args.pxproxy)
    simultaneous_heartbeats(args.pxproxy, 50 if q else 300)


if __name__ == "__main__":
    main()
