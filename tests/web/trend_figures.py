#!/usr/bin/env python3
"""The live view's trends on a long history (made by make_history.py), on loopback:
tarvex-host polls the simulator with --history DB --http; measured are the start-up
indexing (time, rows a second, while the rounds and the API go on), the index's memory
against its rows and the process's, and the answer to a day, a week and a year of one
signal at about one point per pixel.

Usage: trend_figures.py HOST_PROGRAM SIM_PROGRAM SOURCE_DIR HISTORY.db [--points N]
Prints a Markdown table. Bounded: gives up after --limit seconds of indexing.
"""

import argparse
import os
import shutil
import signal
import statistics
import subprocess
import sys
import tempfile
import threading
import time
import urllib.parse
import urllib.request

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import browser_test as bt  # noqa: E402

KEY = "A面进线A相电压"


def rss_mb(pid):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1]) / 1024
    return 0


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("host")
    ap.add_argument("sim")
    ap.add_argument("source")
    ap.add_argument("history")
    ap.add_argument("--points", type=int, default=1500)
    ap.add_argument("--limit", type=float, default=600)
    a = ap.parse_args()
    bt.HOST, bt.SIM, bt.SOURCE = a.host, a.sim, a.source
    scratch = tempfile.mkdtemp(prefix="tarvex-trends-")
    work = os.path.join(scratch, "history.db")
    shutil.copyfile(a.history, work)
    started = time.monotonic()
    bench = bt.Bench(scratch, ["--history", work])
    base = bench.url.rstrip("/")
    try:
        api_ms, gaps = [], []
        seen = {"last": None}
        stop = threading.Event()

        def watch_rounds():
            # The rounds' timing while the history is read: the device's round count a
            # few times a second, and when it moves.
            last_rounds, last_at = None, None
            while not stop.is_set():
                t = time.monotonic()
                status, v = bt.http("GET", base + "/api/devices")
                api_ms.append((time.monotonic() - t) * 1000)
                if status == 200:
                    r = v["devices"][0]["rounds"]
                    if last_rounds is not None and r > last_rounds:
                        if last_at is not None:
                            gaps.append((time.monotonic() - last_at) / (r - last_rounds))
                        last_at = time.monotonic()
                    elif last_rounds is None:
                        last_at = time.monotonic()
                    last_rounds = r
                    seen["last"] = v
                time.sleep(0.1)

        watcher = threading.Thread(target=watch_rounds, daemon=True)
        watcher.start()
        rss_start = rss_mb(bench.host.pid)
        listening = time.monotonic() - started
        bt.wait_for("the history to be indexed", lambda: seen["last"] and seen["last"].get("history_complete"),
                    timeout=a.limit, step=0.2)
        indexed_in = time.monotonic() - started
        stop.set()
        watcher.join(2)
        v = bt.http("GET", base + "/api/devices")[1]
        rows = v["history_backlog_rows"]
        rss_end = rss_mb(bench.host.pid)

        print("| figure | value |\n|---|---|")
        print(f"| history rows at start (data id 1001) | {rows:,} |")
        print(f"| live view answering after | {listening:.1f} s |")
        print(f"| rows indexed in the background in | {indexed_in:.1f} s ({1000 * indexed_in / max(rows, 1):.3f} ms a row) |")
        if gaps:
            print(f"| rounds while indexing | {len(gaps)} apart {statistics.mean(gaps):.3f} s on average, at most {max(gaps):.3f} s |")
        print(f"| `GET /api/devices` while indexing, ms p50 / max | {statistics.median(api_ms):.1f} / {max(api_ms):.1f} |")
        print(f"| index memory (all tiers) | {v['history_bytes'] / 2**20:.1f} MB |")
        print(f"| host's resident memory: at start / indexed | {rss_start:.0f} / {rss_end:.0f} MB |")
        now = int(time.time())
        for name, span in (("day", 86400), ("week", 7 * 86400), ("year", 365 * 86400)):
            url = (f"{base}/api/devices/1001/history?key={urllib.parse.quote(KEY)}&since={now - span}&until={now}"
                   f"&points={a.points}")
            times, size, packed, entries, gapn = [], 0, 0, 0, 0
            for i in range(15):
                req = urllib.request.Request(url, headers={"Accept-Encoding": "br" if i else "identity"})
                t = time.monotonic()
                with bt.NO_PROXY.open(req, timeout=10) as r:
                    body = r.read()
                times.append((time.monotonic() - t) * 1000)
                if i == 0:
                    import json
                    answer = json.loads(body)
                    size = len(body)
                    entries = len(answer["points"])
                    gapn = sum(1 for p in answer["points"] if p[1] is None)
                    step = answer["step"]
                elif i == 1:
                    packed = len(body)
            print(f"| a {name} of {KEY}, points={a.points} | {entries} entries ({gapn} gaps), step {step} s, "
                  f"{statistics.median(times[1:]):.1f} ms median, {max(times):.1f} ms max; {size / 1024:.0f} KB, "
                  f"{packed / 1024:.0f} KB as br |")
    finally:
        bench.stop()
        shutil.rmtree(scratch, ignore_errors=True)


if __name__ == "__main__":
    main()
