#!/usr/bin/env python3
"""pxhost's live page in a real browser, and its metrics through promtool.

A pxhost run serves --metrics and --dashboard; headless Chromium shows the
page while this script drives traffic through the proxy and kills it once.
The page's DOM, read over the DevTools protocol on a pipe, must show the
restart in its timeline and the request counters rising; a screenshot is
saved; the metrics must pass `promtool check metrics` and parse back.
Only the standard library; everything stays on 127.0.0.1.

    dashboard_test.py --build DIR --browser PATH --promtool PATH --work DIR
                      [--screenshot FILE]
"""
import argparse
import base64
import fcntl
import http.server
import json
import os
import queue
import random
import signal
import socket
import subprocess
import sys
import threading
import time
import urllib.request

failures = []


def check(what, condition):
    print(("ok: " if condition else "FAILED: ") + what, flush=True)
    if not condition:
        failures.append(what)
    return condition


def lease_port():
    """A free loopback port below 32768, as the suite's tests take them."""
    for _ in range(200):
        port = random.randrange(20000, 32000)
        s = socket.socket()
        try:
            s.bind(("127.0.0.1", port))
            return port
        except OSError:
            continue
        finally:
            s.close()
    raise RuntimeError("no free port")


def wait_for(what, condition, timeout=30.0):
    """Polls condition until true; the conditions are what the page shows."""
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        value = condition()
        if value:
            return value
        time.sleep(0.2)
    check(what + " (within %d s)" % timeout, False)
    return None


class Origin(http.server.BaseHTTPRequestHandler):
    """/cached/... is cacheable for a minute, anything else is not."""

    def do_GET(self):
        body = ("page %s\n" % self.path).encode() * 40
        self.send_response(200)
        self.send_header("Content-Type", "text/plain")
        self.send_header("Content-Length", str(len(body)))
        self.send_header("Cache-Control", "max-age=60" if self.path.startswith("/cached/") else "no-store")
        self.end_headers()
        self.wfile.write(body)

    def log_message(self, *args):
        pass


def traffic(proxy_port, origin_port, count, tag):
    """count requests through the proxy, half of them to one cacheable page."""
    opener = urllib.request.build_opener(urllib.request.ProxyHandler({"http": "http://127.0.0.1:%d" % proxy_port}))
    ok = 0
    for i in range(count):
        path = "/cached/%s" % tag if i % 2 else "/fresh/%s/%d" % (tag, i)
        try:
            with opener.open("http://127.0.0.1:%d%s" % (origin_port, path), timeout=10) as answer:
                ok += answer.status == 200 and bool(answer.read())
        except OSError as why:
            print("request %s: %s" % (path, why), flush=True)
        time.sleep(0.05)  # a few seconds of traffic, so that the rate chart has a shape
    return ok


def direct_get(port, path):
    opener = urllib.request.build_opener(urllib.request.ProxyHandler({}))
    with opener.open("http://127.0.0.1:%d%s" % (port, path), timeout=10) as answer:
        return answer.read()


class Browser:
    """Chromium driven over --remote-debugging-pipe: JSON messages ended by NUL."""

    def __init__(self, path, flags, log):
        to_child, self.commands = os.pipe()
        self.answers, from_child = os.pipe()
        # Moved above 4 first, so that placing them at 3 and 4 overwrites neither.
        high = [fcntl.fcntl(fd, fcntl.F_DUPFD, 10) for fd in (to_child, from_child)]
        for fd in (to_child, from_child):
            os.close(fd)

        def place():
            os.dup2(high[0], 3)
            os.dup2(high[1], 4)

        self.process = subprocess.Popen([path] + flags + ["--remote-debugging-pipe", "about:blank"],
                                        stdin=subprocess.DEVNULL, stdout=log, stderr=log,
                                        preexec_fn=place, pass_fds=(3, 4))
        for fd in high:
            os.close(fd)
        self.next_id = 0
        self.pending = {}
        self.lock = threading.Lock()
        self.reader = threading.Thread(target=self._read, daemon=True)
        self.reader.start()

    def _read(self):
        buffer = b""
        while True:
            chunk = os.read(self.answers, 65536)
            if not chunk:
                return
            buffer += chunk
            while b"\0" in buffer:
                message, buffer = buffer.split(b"\0", 1)
                answer = json.loads(message)
                if "id" in answer:
                    with self.lock:
                        box = self.pending.pop(answer["id"], None)
                    if box:
                        box.put(answer)

    def call(self, method, params=None, session=None, timeout=30):
        with self.lock:
            self.next_id += 1
            ident = self.next_id
            box = queue.Queue()
            self.pending[ident] = box
        message = {"id": ident, "method": method, "params": params or {}}
        if session:
            message["sessionId"] = session
        os.write(self.commands, json.dumps(message).encode() + b"\0")
        answer = box.get(timeout=timeout)
        if "error" in answer:
            raise RuntimeError("%s: %s" % (method, answer["error"]))
        return answer["result"]

    def close(self):
        try:
            self.call("Browser.close", timeout=10)
        except Exception:
            pass
        try:
            self.process.wait(timeout=20)
        except subprocess.TimeoutExpired:
            self.process.kill()
            self.process.wait()
        os.close(self.commands)


class Page:
    def __init__(self, browser, url):
        self.browser = browser
        target = browser.call("Target.createTarget", {"url": url})["targetId"]
        self.session = browser.call("Target.attachToTarget", {"targetId": target, "flatten": True})["sessionId"]
        browser.call("Emulation.setDeviceMetricsOverride",
                     {"width": 1360, "height": 860, "deviceScaleFactor": 1, "mobile": False}, self.session)

    def value(self, expression):
        result = self.browser.call("Runtime.evaluate", {"expression": expression, "returnByValue": True},
                                   self.session)
        return result.get("result", {}).get("value")

    def text(self, element_id):
        return self.value("(document.getElementById(%s) || {}).textContent" % json.dumps(element_id))

    def screenshot(self, path):
        data = self.browser.call("Page.captureScreenshot", {"format": "png"}, self.session)["data"]
        with open(path, "wb") as out:
            out.write(base64.b64decode(data))


def number(text):
    try:
        return int(text)
    except (TypeError, ValueError):
        return -1


def main():
    parser = argparse.ArgumentParser()
    for option in ("--build", "--browser", "--promtool", "--work"):
        parser.add_argument(option, required=True)
    parser.add_argument("--screenshot")
    args = parser.parse_args()
    work = args.work
    runtime = os.path.join(work, "run")
    os.makedirs(runtime, mode=0o700, exist_ok=True)
    env = dict(os.environ, XDG_RUNTIME_DIR=runtime, NO_COLOR="1")

    origin = http.server.ThreadingHTTPServer(("127.0.0.1", lease_port()), Origin)
    threading.Thread(target=origin.serve_forever, daemon=True).start()
    origin_port = origin.server_address[1]

    control, metrics, page_port, nowhere = lease_port(), lease_port(), lease_port(), lease_port()
    proxy_dir = os.path.join(work, "proxy")
    os.makedirs(proxy_dir, exist_ok=True)
    host = subprocess.Popen([os.path.join(args.build, "pxhost"), "run", "--dir", proxy_dir, "--port", str(control),
                             "--cache-size", "32", "--json", "--metrics", "127.0.0.1:%d" % metrics,
                             "--library", os.path.join(args.build, "librazova.so.1"),
                             "--proxy", os.path.join(args.build, "pxproxy"),
                             "--dashboard", "127.0.0.1:%d" % page_port],
                            stdin=subprocess.PIPE, stdout=subprocess.PIPE, env=env)
    events = queue.Queue()

    def read_events():
        for line in host.stdout:
            events.put(json.loads(line))
        events.put(None)

    threading.Thread(target=read_events, daemon=True).start()

    def wait_event(test, timeout=60):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            try:
                event = events.get(timeout=max(0.1, deadline - time.monotonic()))
            except queue.Empty:
                break
            if event is None:
                break
            if test(event):
                return event
        return None

    browser = None
    try:
        started = wait_event(lambda e: e.get("event") == "started")
        if not check("pxhost started its proxy", started is not None):
            return 1
        proxy_port = started["port"]
        check("pxhost switched the monitor on",
              wait_event(lambda e: e.get("command") == "monitor on" and e.get("result") == "PXR_OK") is not None)

        flags = ["--headless", "--disable-gpu", "--disable-quic", "--no-first-run",
                 "--disable-background-networking", "--disable-component-update", "--disable-sync",
                 "--dns-prefetch-disable", "--user-data-dir=" + os.path.join(work, "profile"),
                 # No name resolves, and anything not on loopback would go to
                 # a proxy port where nothing listens.
                 "--host-resolver-rules=MAP * ~NOTFOUND, EXCLUDE localhost, EXCLUDE 127.0.0.1",
                 "--proxy-server=127.0.0.1:%d" % nowhere]
        if os.geteuid() == 0:
            flags.append("--no-sandbox")
        log = open(os.path.join(work, "browser.log"), "wb")
        browser = Browser(args.browser, flags, log)
        page = Page(browser, "http://127.0.0.1:%d/" % page_port)

        check("the page shows the proxy up",
              wait_for("the page shows the proxy up",
                       lambda: page.text("state") == "up" and number(page.value("document.body.dataset.updates")) >= 2))
        check("the charting library came from pxhost", page.value("typeof Chart") == "function")
        before = number(page.text("requests"))
        check("the page counts requests (%d so far)" % before, before >= 0)

        served = traffic(proxy_port, origin_port, 30, "one")
        check("30 requests went through the proxy", served == 30)
        check("the request counter rose by 30",
              wait_for("the request counter rose", lambda: number(page.text("requests")) >= before + 30))

        pid = number(page.text("pid"))
        check("the page names the proxy's pid (%d)" % pid, pid > 0)
        os.kill(pid, signal.SIGKILL)
        check("the monitor restarted the proxy",
              wait_event(lambda e: e.get("event") == "monitor" and e.get("name") == "PROXY_RESTARTED") is not None)
        timeline = "document.querySelector('#timeline %s') !== null"
        check("the timeline marks the proxy's exit",
              wait_for("exit mark", lambda: page.value(timeline % ".mark[data-event=PROXY_EXITED]")))
        check("the timeline marks the restart",
              wait_for("restart mark", lambda: page.value(timeline % ".mark[data-event=PROXY_RESTARTED]")))
        check("the timeline shows a restarting stretch", page.value(timeline % ".seg[data-state=restarting]"))
        check("the page counts the restart", wait_for("restart count", lambda: page.text("restarts") == "1"))
        check("and the restart against the limit",
              wait_for("restarts in window", lambda: page.text("restarts-window") == "1 of 5"))
        check("the page shows the new proxy up",
              wait_for("up again", lambda: page.text("state") == "up" and number(page.text("pid")) not in (-1, pid)))

        after_restart = number(page.text("requests"))
        check("the counter kept the first proxy's requests", after_restart >= before + 30)
        served = traffic(proxy_port, origin_port, 30, "two")
        check("30 more requests went through the new proxy", served == 30)
        check("the request counter rose by 30 more",
              wait_for("counter after the restart", lambda: number(page.text("requests")) >= after_restart + 30))
        check("the rate chart has points",
              number(page.value("Chart.getChart('chart-rates').data.datasets[0].data.length")) > 3)
        check("the hit ratio is shown", (page.text("hit-ratio") or "").endswith("%"))

        shot = args.screenshot or os.path.join(work, "dashboard.png")
        page.screenshot(shot)
        with open(shot, "rb") as f:
            png = f.read()
        check("the screenshot is a PNG of the page (%d bytes)" % len(png),
              png[:8] == b"\x89PNG\r\n\x1a\n" and len(png) > 20000)

        text = direct_get(metrics, "/metrics")
        lint = subprocess.run([args.promtool, "check", "metrics"], input=text, capture_output=True)
        check("promtool check metrics passes: %s" % (lint.stdout + lint.stderr).decode().strip(),
              lint.returncode == 0 and not (lint.stdout + lint.stderr).strip())
        series = {}
        for line in text.decode().splitlines():
            if line and not line.startswith("#"):
                name, value = line.rsplit(" ", 1)
                series[name] = float(value)
        check("the metrics count the restart", series.get("pxhost_proxy_restarts_total") == 1)
        check("and both proxies' 60 requests",
              series.get('pxhost_proxy_requests_total{result="hit"}', 0) +
              series.get('pxhost_proxy_requests_total{result="forwarded"}', 0) >= before + 60)

        host.stdin.write(b"quit\n")
        host.stdin.flush()
        check("pxhost ended cleanly", host.wait(timeout=120) == 0)
    finally:
        if browser:
            browser.close()
        if host.poll() is None:
            host.kill()
            host.wait()
        origin.shutdown()
    print("dashboard test: %s" % ("all checks passed" if not failures else "%d failed" % len(failures)))
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
