#!/usr/bin/env python3
"""A site of simulated units with every output of tarvex-host on, measured per device-round.

Run by scripts/bench-site.sh, which builds the programs. For each size: 16 Modbus TCP
lines (fewer below 16 units) of tarvex-sim units; tarvex-host poll at interval 0 with
documents, history, event log, live view (an event-stream client connected, as a browser
is), /metrics (scraped every 5 s, as Prometheus would) and MQTT to a private mosquitto
(a subscriber on every topic). After the first round, DURATION seconds are measured:

  cpu         user + kernel time of the host (from /proc), per device-round
  instr       instructions per device-round (perf if the machine counts them, else
              callgrind, as the difference of a longer and a shorter run so that start-up
              and shut-down drop out; up to INSTR_MAX_UNITS units)
  rss         the host's peak resident set, and the trend index's figure, in a run of
              its own without strace, as long as the measured run (at most RESIDENT_MAX
              seconds, default 600)
  bytes       per output and device-round: document, history (database and its journal),
              event log, MQTT payloads, live view's event stream
  fsyncs      fsync + fdatasync calls per device-round over the whole run (strace)
  drops       output faults the host counted (dropped documents and messages among them)
  scrape      size of GET /metrics and its time (wall, median of the scrapes)
  view        the live view's memory per device beyond its trends' index: that peak
              resident set less that of the same site run as long without the view, less
              the index's own figure
  idle        with a 30 s interval, no client on the view: the host's CPU between rounds,
              and the CPU one scrape costs there (twenty back to back)
"""

import contextlib
import json
import os
import re
import shutil
import signal
import socket
import statistics
import subprocess
import sys
import tempfile
import threading
import time
import urllib.request

BUILD = os.environ["BUILD"]
SIZES = [int(x) for x in os.environ.get("SIZES", "1 16 64 256").split()]
DURATION = float(os.environ.get("DURATION", "30"))
INSTR_MAX_UNITS = int(os.environ.get("INSTR_MAX_UNITS", "64"))
LABEL = os.environ.get("LABEL", "")
KEEP = os.environ.get("KEEP", "0") == "1"
RESIDENT_MAX = float(os.environ.get("RESIDENT_MAX", "600"))  # seconds of the RSS runs
VIEW_KIB_MAX = 512  # the live view's budget per device beyond its trends, at 256 units  # keep each run's folder (outputs, logs)
HOST = f"{BUILD}/tools/host/tarvex-host"
SIM = f"{BUILD}/tools/sim/tarvex-sim"
TICK = os.sysconf("SC_CLK_TCK")


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def wait_for(cond, limit, what):
    end = time.monotonic() + limit
    while time.monotonic() < end:
        v = cond()
        if v:
            return v
        time.sleep(0.1)
    raise SystemExit(f"bench-site: {what} within {limit:.0f} s")


class Site:
    """The simulators, the broker and its subscriber."""

    def __init__(self, work, units):
        self.work = work
        self.procs = []
        lines = min(16, units)
        per_line = units // lines
        entries = []
        data_id = 1000
        for line in range(1, lines + 1):
            path = f"{work}/line{line}.address"
            args = [SIM, "--tcp", "127.0.0.1:0", "--path-file", path]
            for u in range(1, per_line + 1):
                args += ["-u", str(u)]
            self.procs.append(subprocess.Popen(args, stdout=subprocess.DEVNULL,
                                               stderr=subprocess.DEVNULL))
            address = wait_for(lambda: os.path.exists(path) and open(path).read().strip(), 20,
                               "a simulator did not start")
            for u in range(1, per_line + 1):
                data_id += 1
                entries.append({"data_id": data_id, "tcp": address,
                                "serial": {"unit": u, "timeout_ms": 3000}})
        with open(f"{work}/site.json", "w") as f:
            json.dump({"devices": entries}, f)
        self.mqtt_port = free_port()
        with open(f"{work}/mosquitto.conf", "w") as f:
            f.write(f"listener {self.mqtt_port} 127.0.0.1\nallow_anonymous true\n"
                    "persistence false\nmax_queued_messages 100000\n")
        self.procs.append(subprocess.Popen(["mosquitto", "-c", f"{work}/mosquitto.conf"],
                                           stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL))
        wait_for(lambda: self._listening(self.mqtt_port), 10, "mosquitto did not start")
        self.mqtt_bytes = 0
        self.sub = subprocess.Popen(
            ["mosquitto_sub", "-h", "127.0.0.1", "-p", str(self.mqtt_port), "-t", "#",
             "-F", "%l"], stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
        threading.Thread(target=self._count, daemon=True).start()

    @staticmethod
    def _listening(port):
        try:
            socket.create_connection(("127.0.0.1", port), 0.2).close()
            return True
        except OSError:
            return False

    def _count(self):
        for line in self.sub.stdout:
            line = line.strip()
            if line.isdigit():
                self.mqtt_bytes += int(line)

    def close(self):
        for p in [self.sub] + self.procs:
            p.terminate()
        for p in [self.sub] + self.procs:
            try:
                p.wait(10)
            except subprocess.TimeoutExpired:
                p.kill()


def host_args(site, out, http_port, interval_ms, rounds=0):
    return [HOST, "poll", "--config", f"{site.work}/site.json", "--interval-ms", str(interval_ms),
            "--rounds", str(rounds), "--out", out, "--events", f"{out}/events.jsonl",
            "--plugin-log", f"{out}/plugin.log", "--http", f"127.0.0.1:{http_port}",
            "--mqtt", f"mqtt://127.0.0.1:{site.mqtt_port}"]


def proc_cpu(pid):
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / TICK


def proc_hwm(pid):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmHWM:"):
                return int(line.split()[1]) * 1024
    return 0


def scrape(port):
    start = time.monotonic()
    with urllib.request.urlopen(f"http://127.0.0.1:{port}/metrics", timeout=60) as r:
        body = r.read()
    return body.decode("utf-8", "replace"), time.monotonic() - start


def rounds_done(port):
    """The device-rounds completed so far; 0 while /metrics is not served yet."""
    try:
        return figure(scrape(port)[0], "tarvex_rounds_completed_total")
    except OSError:
        return 0


def figure(text, name):
    total = 0.0
    for m in re.finditer(r"^" + re.escape(name) + r"(?:\{[^}]*\})? (\S+)$", text, re.M):
        total += float(m.group(1))
    return total


def sizes_of(out):
    docs = [os.path.getsize(f"{out}/{n}") for n in os.listdir(out)
            if n.startswith("document-") and n.endswith(".json")]
    hist = sum(os.path.getsize(f"{out}/{n}") for n in os.listdir(out)
               if n.startswith("history.db"))
    events = os.path.getsize(f"{out}/events.jsonl") if os.path.exists(f"{out}/events.jsonl") else 0
    return (statistics.mean(docs) if docs else 0), hist, events


def stream_client(port, counter, stop):
    try:
        s = socket.create_connection(("127.0.0.1", port), 5)
        s.sendall(f"GET /events HTTP/1.1\r\nHost: 127.0.0.1:{port}\r\n"
                  "Accept: text/event-stream\r\n\r\n".encode())
        s.settimeout(1)
        while not stop.is_set():
            try:
                data = s.recv(1 << 16)
            except socket.timeout:
                continue
            if not data:
                break
            counter[0] += len(data)
    except OSError:
        pass


def measured_run(units):
    work = tempfile.mkdtemp(prefix="bench-site.")
    site = Site(work, units)
    out = f"{work}/out"
    port = free_port()
    strace_out = f"{work}/strace.txt"
    log = open(f"{work}/host.log", "w")
    strace = subprocess.Popen(["strace", "-f", "-qq", "--seccomp-bpf", "-c", "-e",
                               "trace=fsync,fdatasync", "-o", strace_out] +
                              host_args(site, out, port, 0), stdout=log, stderr=subprocess.STDOUT)
    host_pid = wait_for(lambda: subprocess.run(["pgrep", "-P", str(strace.pid)],
                                               capture_output=True, text=True).stdout.split(),
                        20, "tarvex-host did not start")[0]
    host_pid = int(host_pid)
    started = time.monotonic()
    wait_for(lambda: Site._listening(port), 60, "the live view did not open")
    stop = threading.Event()
    stream = [0]
    threading.Thread(target=stream_client, args=(port, stream, stop), daemon=True).start()
    wait_for(lambda: rounds_done(port) >= units, 120,
             "the first round did not complete")
    text, _ = scrape(port)
    r0 = figure(text, "tarvex_rounds_completed_total")
    c0 = proc_cpu(host_pid)
    d0, h0, e0 = sizes_of(out)
    m0, s0 = site.mqtt_bytes, stream[0]
    t0 = time.monotonic()
    scrapes = []
    while time.monotonic() - t0 < DURATION:
        body, took = scrape(port)
        scrapes.append((len(body.encode()), took))
        time.sleep(max(0, 5 - took))
    text, _ = scrape(port)
    r1 = figure(text, "tarvex_rounds_completed_total")
    c1 = proc_cpu(host_pid)
    rss = proc_hwm(host_pid)
    d1, h1, e1 = sizes_of(out)
    m1, s1 = site.mqtt_bytes, stream[0]
    faults = figure(text, "tarvex_output_faults_total")
    mqtt_dropped = figure(text, "tarvex_mqtt_messages_dropped_total")
    index_bytes = figure(text, "tarvex_view_trend_index_bytes")
    stop.set()
    os.kill(host_pid, signal.SIGTERM)
    status = strace.wait(120)
    log.close()
    site.close()
    fsyncs = 0
    with open(strace_out) as f:
        for line in f:
            parts = line.split()
            if len(parts) >= 5 and parts[-1] in ("fsync", "fdatasync"):
                fsyncs += int(parts[3])
    with open(f"{work}/host.log") as f:
        said = f.read()
    total_rounds = len(re.findall(r"^round \d+  data id \d+  \d", said, re.M))
    dropped_lines = len([l for l in said.splitlines()
                         if "dropped" in l and not re.search(r"\b0 dropped", l)])
    n = max(1.0, r1 - r0)
    if not KEEP:
        shutil.rmtree(work, ignore_errors=True)
    return {
        "units": units, "device_rounds": int(n), "seconds": round(time.monotonic() - t0, 1),
        "start_seconds": t0 - started,
        "cpu_ms": (c1 - c0) / n * 1000, "rss_mib": rss / 2**20,
        "index_mib": index_bytes / 2**20,
        "document_bytes": d1, "history_bytes": (h1 - h0) / n, "events_bytes": (e1 - e0) / n,
        "mqtt_bytes": (m1 - m0) / n, "stream_bytes": (s1 - s0) / n,
        "fsyncs": fsyncs / max(1, total_rounds),
        "faults": faults, "mqtt_dropped": mqtt_dropped, "dropped_lines": dropped_lines,
        "scrape_bytes": statistics.median([s for s, _ in scrapes]),
        "scrape_ms": statistics.median([t for _, t in scrapes]) * 1000,
        "exit": status,
    }


@contextlib.contextmanager
def polling(units, prefix, make_args):
    """A site and tarvex-host polling it (`make_args(site, out)`), stopped and cleared
    away on leaving."""
    work = tempfile.mkdtemp(prefix=prefix)
    site = Site(work, units)
    host = subprocess.Popen(make_args(site, f"{work}/out"), stdout=subprocess.DEVNULL,
                            stderr=subprocess.DEVNULL)
    try:
        yield host
    finally:
        host.send_signal(signal.SIGTERM)
        try:
            host.wait(120)
        except subprocess.TimeoutExpired:
            host.kill()
        site.close()
        if not KEEP:
            shutil.rmtree(work, ignore_errors=True)


def resident(units, seconds, view):
    """The host's peak resident set, and the trend index's own figure, in a run without
    strace (whose stops inflate the resident set: at 256 units 921 against 812 MiB with
    the view, 266 against 142 without), with an event-stream client as in the measured
    run; without the view (and the /metrics it serves) when `view` is false."""
    port = free_port()

    def args(site, out):
        a = host_args(site, out, port, 0)
        if view:
            return a
        i = a.index("--http")
        return a[:i] + a[i + 2:]
    with polling(units, "bench-site-rss.", args) as host:
        stop = threading.Event()
        try:
            if view:
                wait_for(lambda: Site._listening(port), 60, "the live view did not open")
                threading.Thread(target=stream_client, args=(port, [0], stop),
                                 daemon=True).start()
            time.sleep(seconds)
            index = figure(scrape(port)[0], "tarvex_view_trend_index_bytes") if view else 0
            return proc_hwm(host.pid), index
        finally:
            stop.set()


def idle_run(units):
    port = free_port()
    with polling(units, "bench-site-idle.",
                 lambda site, out: host_args(site, out, port, 30000)) as host:
        wait_for(lambda: Site._listening(port), 60, "the live view did not open")
        wait_for(lambda: rounds_done(port) >= units, 120,
                 "the first round did not complete")
        time.sleep(2)  # the outputs' threads finish the round
        c0 = proc_cpu(host.pid)
        time.sleep(10)
        idle = (proc_cpu(host.pid) - c0) / 10
        # Twenty scrapes back to back: one costs less than the counters' tick.
        c0, t0 = proc_cpu(host.pid), time.monotonic()
        for _ in range(20):
            scrape(port)
        spent = proc_cpu(host.pid) - c0 - idle * (time.monotonic() - t0)
        return {"idle_core": idle, "scrape_cpu_ms": max(0.0, spent / 20) * 1000}


def instructions(units):
    """Per device-round, from two callgrind runs of 2 and 4 rounds (perf when it counts)."""
    def run(rounds):
        work = tempfile.mkdtemp(prefix="bench-site-cg.")
        site = Site(work, units)
        out = f"{work}/out"
        cg = f"{work}/host.cg"
        try:
            subprocess.run(["valgrind", "--tool=callgrind", f"--callgrind-out-file={cg}"] +
                           host_args(site, out, free_port(), 0, rounds),
                           stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, timeout=3600)
        finally:
            site.close()
        try:
            with open(cg) as f:
                for line in f:
                    if line.startswith(("summary:", "totals:")):
                        return int(line.split()[1])
            return 0
        finally:
            if not KEEP:
                shutil.rmtree(work, ignore_errors=True)
    return (run(4) - run(2)) / (2 * units)


def main():
    results = []
    for units in SIZES:
        print(f"bench-site{LABEL}: {units} units ...", file=sys.stderr, flush=True)
        r = measured_run(units)
        r.update(idle_run(units))
        # As long as the measured run, at most ten minutes: after the first few nothing
        # but the trend index grows with the rounds.
        span = min(RESIDENT_MAX, r["seconds"] + r["start_seconds"])
        r["rss_traced_mib"] = r["rss_mib"]
        rss, index = resident(units, span, True)
        without, _ = resident(units, span, False)
        r["rss_mib"], r["index_mib"] = rss / 2**20, index / 2**20
        r["view_kib"] = (rss - without - index) / units / 1024
        r["instr"] = instructions(units) if units <= INSTR_MAX_UNITS else None
        results.append(r)
        print(json.dumps(r), file=sys.stderr, flush=True)
    cols = [("units", "units", "{:d}"), ("device-rounds", "device_rounds", "{:d}"),
            ("CPU ms", "cpu_ms", "{:.2f}"), ("M instr", "instr", "{:.2f}"),
            ("peak RSS MiB", "rss_mib", "{:.0f}"), ("trend index MiB", "index_mib", "{:.0f}"),
            ("view KiB/device", "view_kib", "{:.0f}"),
            ("document B", "document_bytes", "{:.0f}"), ("history B", "history_bytes", "{:.0f}"),
            ("event log B", "events_bytes", "{:.0f}"), ("MQTT B", "mqtt_bytes", "{:.0f}"),
            ("view stream B", "stream_bytes", "{:.0f}"), ("fsyncs", "fsyncs", "{:.2f}"),
            ("output faults", "faults", "{:.0f}"), ("MQTT dropped", "mqtt_dropped", "{:.0f}"),
            ("lines telling drops", "dropped_lines", "{:d}"),
            ("scrape kB", "scrape_bytes", "{:.0f}"), ("scrape ms", "scrape_ms", "{:.0f}"),
            ("idle core", "idle_core", "{:.3f}"), ("scrape CPU ms", "scrape_cpu_ms", "{:.0f}"),
            ("exit", "exit", "{:d}")]
    print(f"tarvex-host site{LABEL}: every output on, interval 0, per device-round "
          f"({DURATION:.0f} s measured per size)")
    print("| " + " | ".join(c[0] for c in cols) + " |")
    print("|" + "---|" * len(cols))
    for r in results:
        cells = []
        for _, key, fmt in cols:
            v = r.get(key)
            if v is None:
                cells.append("-")
            elif key == "scrape_bytes":
                cells.append(fmt.format(v / 1000))
            elif key == "instr":
                cells.append(fmt.format(v / 1e6))
            else:
                cells.append(fmt.format(v))
        print("| " + " | ".join(cells) + " |")
    failed = False
    bad = [r["units"] for r in results if r["exit"] != 0 or r["faults"] > 0]
    if bad:
        print(f"bench-site: output faults or a failed exit at {bad} units", file=sys.stderr)
        failed = True
    # Below a site's size the view's fixed part (its server, its threads) is most of it.
    heavy = [r["units"] for r in results if r["units"] >= 256 and r["view_kib"] > VIEW_KIB_MAX]
    if heavy:
        print(f"bench-site: the live view holds more than {VIEW_KIB_MAX} KiB a device beyond "
              f"its trends at {heavy} units", file=sys.stderr)
        failed = True
    if failed:
        sys.exit(1)


if __name__ == "__main__":
    main()
