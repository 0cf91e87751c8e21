#!/usr/bin/env python3
"""The live view under load, on loopback: tarvex-host polling tarvex-sim with --http,
then 500 open event streams, 50 connections that send a header line every few seconds
and 50 that connect and say nothing, while the page and the API are asked for and the
rounds' timing is read from the events. Then streams up to the cap and one more, which
must be refused. Bounded: about a minute, at most 700 sockets.

Usage: load_test.py HOST_PROGRAM SIM_PROGRAM SOURCE_DIR [--streams N] [--seconds S]
Prints the figures as a Markdown table; exits 1 when a goal is missed.
"""

import argparse
import os
import resource
import selectors
import shutil
import socket
import statistics
import sys
import tempfile
import threading
import time
import urllib.request

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import browser_test as bt  # noqa: E402  (the same bench: simulator, host, loopback only)

GOAL_MS = 200


class Streams:
    """Event streams on raw sockets, all read by one thread so none backs up."""

    def __init__(self, port):
        self.port = port
        self.sel = selectors.DefaultSelector()
        self.socks = {}
        self.lock = threading.Lock()
        self.rounds = []  # arrival times of round events on the first stream
        self.pending = b""
        self.stop = False
        self.thread = threading.Thread(target=self._run, daemon=True)
        self.thread.start()

    def open(self, n):
        opened = []
        for _ in range(n):
            s = socket.create_connection(("127.0.0.1", self.port), timeout=5)
            s.sendall(f"GET /events HTTP/1.1\r\nHost: 127.0.0.1:{self.port}\r\n\r\n".encode())
            s.setblocking(False)
            with self.lock:
                self.socks[s] = {"data": b"", "first": not self.socks, "closed": False}
                self.sel.register(s, selectors.EVENT_READ)
            opened.append(s)
        return opened

    def _run(self):
        while not self.stop:
            with self.lock:
                if not self.socks:
                    pass
            events = self.sel.select(timeout=0.1) if self.socks else []
            if not events:
                time.sleep(0.01)
            for key, _ in events:
                s = key.fileobj
                try:
                    chunk = s.recv(65536)
                except (BlockingIOError, InterruptedError):
                    continue
                except OSError:
                    chunk = b""
                with self.lock:
                    st = self.socks.get(s)
                    if st is None:
                        continue
                    if not chunk:
                        st["closed"] = True
                        self.sel.unregister(s)
                        continue
                    if st["first"]:
                        # Events split at their blank line; a round of 1001 that completed.
                        self.pending += chunk
                        *whole, self.pending = self.pending.split(b"\n\n")
                        for ev in whole:
                            if b"event: round" in ev and b'"id":1001,' in ev and b'"state":"completed"' in ev:
                                self.rounds.append(time.monotonic())
                    # Only the head is kept: enough to tell a greeting from a refusal.
                    if len(st["data"]) < 4096:
                        st["data"] += chunk[:4096]

    def counts(self):
        with self.lock:
            greeted = sum(1 for st in self.socks.values() if b"event: hello" in st["data"])
            refused = sum(1 for st in self.socks.values() if st["data"].startswith(b"HTTP/1.1 503"))
            closed = sum(1 for st in self.socks.values() if st["closed"])
        return greeted, refused, closed

    def close(self):
        self.stop = True
        self.thread.join(2)
        for s in list(self.socks):
            try:
                s.close()
            except OSError:
                pass


def timed_get(url):
    t = time.monotonic()
    with bt.NO_PROXY.open(urllib.request.Request(url, headers={"Accept-Encoding": "gzip, br"}), timeout=10) as r:
        r.read()
        status = r.status
    return (time.monotonic() - t) * 1000, status


def latencies(base, paths, n):
    out = {}
    for p in paths:
        ms = []
        for _ in range(n):
            took, status = timed_get(base + p)
            assert status == 200, (p, status)
            ms.append(took)
        out[p] = (statistics.median(ms), sorted(ms)[int(0.95 * (len(ms) - 1))], max(ms))
    return out


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("host")
    ap.add_argument("sim")
    ap.add_argument("source")
    ap.add_argument("--streams", type=int, default=500)
    ap.add_argument("--slow", type=int, default=50)
    ap.add_argument("--silent", type=int, default=50)
    ap.add_argument("--seconds", type=float, default=25)
    a = ap.parse_args()
    bt.HOST, bt.SIM, bt.SOURCE = a.host, a.sim, a.source
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (min(hard, 4096), hard))

    scratch = tempfile.mkdtemp(prefix="tarvex-load-")
    bench = bt.Bench(scratch, ["--device", "1001:1", "--device", "1002:9", "--timeout-ms", "150", "--recovery-ms", "200"])
    base = bench.url.rstrip("/")
    port = int(base.rsplit(":", 1)[1])
    paths = ["/", "/app.js", "/api/devices", "/api/devices/1001/document",
             "/api/devices/1001/history?key=%E6%9F%9C%E5%86%85%E6%B8%A9%E5%BA%A6&points=1000"]
    failures = []
    streams = Streams(port)
    slow, silent = [], []
    try:
        bt.wait_for("a first round", lambda: b'"rounds":' in urllib.request.urlopen(base + "/api/devices").read()
                    and bt.http("GET", base + "/api/devices")[1]["devices"][0]["rounds"] > 2, timeout=15)
        streams.open(1)
        time.sleep(0.5)
        idle_from = len(streams.rounds)
        idle = latencies(base, paths, 20)
        time.sleep(max(0.0, 6 - 0.1 * len(paths)))
        idle_rounds = streams.rounds[idle_from:]
        idle_gaps = [b - a_ for a_, b in zip(idle_rounds, idle_rounds[1:])]

        started = time.monotonic()
        streams.open(a.streams - 1)
        for _ in range(a.slow):
            s = socket.create_connection(("127.0.0.1", port), timeout=5)
            s.sendall(b"GET /api/devices HTTP/1.1\r\n")
            slow.append(s)
        for _ in range(a.silent):
            silent.append(socket.create_connection(("127.0.0.1", port), timeout=5))
        bt.wait_for("every stream's greeting", lambda: streams.counts()[0] >= a.streams, timeout=20)
        opened_in = time.monotonic() - started

        # Under load: the page and the API asked for over and over, the slow ones sending a
        # header line every two seconds.
        loaded = {p: [] for p in paths}
        first_round = len(streams.rounds)
        end = time.monotonic() + a.seconds
        next_drip = time.monotonic()
        slow_cut_at = None
        while time.monotonic() < end:
            if time.monotonic() >= next_drip:
                alive = 0
                for i, s in enumerate(slow):
                    try:
                        s.sendall(f"X-Slow-{i}: {int(time.monotonic())}\r\n".encode())
                        alive += 1
                    except OSError:
                        pass
                if alive == 0 and slow_cut_at is None:
                    slow_cut_at = time.monotonic() - started
                next_drip = time.monotonic() + 2
            for p in paths:
                loaded[p].append(timed_get(base + p)[0])
            time.sleep(0.05)
        rounds = streams.rounds[first_round:]
        gaps = [b - a_ for a_, b in zip(rounds, rounds[1:])]
        greeted, _, closed = streams.counts()
        silent_closed = 0
        for s in silent:
            s.setblocking(False)
            try:
                silent_closed += s.recv(1) == b""
            except BlockingIOError:
                pass
            except OSError:
                silent_closed += 1

        # The cap: streams beyond it get 503 at once.
        cap_probe = streams.open(150)
        time.sleep(2)
        greeted_after, refused, _ = streams.counts()

        print(f"| figure | value |\n|---|---|")
        print(f"| event streams open and greeted | {greeted} of {a.streams} (opened in {opened_in:.1f} s) |")
        print(f"| slow connections (a header line every 2 s) | {a.slow}, cut after {slow_cut_at:.1f} s |" if slow_cut_at
              else f"| slow connections (a header line every 2 s) | {a.slow}, not cut within {a.seconds:.0f} s |")
        print(f"| silent connections closed by the server | {silent_closed} of {a.silent} |")
        print(f"| streams closed by the server during the load | {closed} |")
        for p in paths:
            ms = loaded[p]
            i50, i95, imax = idle[p]
            print(f"| `GET {p.split('?')[0]}` ms, idle p50/p95/max | {i50:.1f} / {i95:.1f} / {imax:.1f} |")
            print(f"| `GET {p.split('?')[0]}` ms, loaded p50/p95/max ({len(ms)} requests) | "
                  f"{statistics.median(ms):.1f} / {sorted(ms)[int(0.95 * (len(ms) - 1))]:.1f} / {max(ms):.1f} |")
            if max(ms) > GOAL_MS:
                failures.append(f"GET {p}: {max(ms):.0f} ms under load")
        if idle_gaps:
            print(f"| rounds of data id 1001 seen on a stream before the load | {len(idle_rounds)}, every "
                  f"{statistics.mean(idle_gaps):.3f} s (min {min(idle_gaps):.3f}, max {max(idle_gaps):.3f}) |")
        if gaps:
            print(f"| rounds of data id 1001 seen on a stream under load | {len(rounds)}, every "
                  f"{statistics.mean(gaps):.3f} s (min {min(gaps):.3f}, max {max(gaps):.3f}) |")
            if max(gaps) > 1.5:
                failures.append(f"a round came {max(gaps):.2f} s after the one before")
        else:
            failures.append("no round events under load")
        print(f"| streams past the first {a.streams}: let in / refused with 503 | "
              f"{greeted_after - greeted} / {refused} (of {len(cap_probe)}) |")
        if greeted < a.streams:
            failures.append(f"only {greeted} of {a.streams} streams greeted")
        if refused == 0:
            failures.append("no stream was refused beyond the cap")
        if not slow_cut_at:
            failures.append("the slow connections were never cut")
    finally:
        streams.close()
        for s in slow + silent:
            s.close()
        bench.stop()
        shutil.rmtree(scratch, ignore_errors=True)
    for f in failures:
        print("MISSED: " + f)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
