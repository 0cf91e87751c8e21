#!/usr/bin/env python3
"""Makes a history database of tarvex-host poll, for trying the live view's trends on a
long history: one real record of the simulator (a short poll), repeated at a chosen
interval up to now, its phase voltages moved over a day and an hour the way a line's
voltage wanders (written into the record as the unit sends them: single-precision floats,
high register first), with one outage left out as a gap.

Usage: make_history.py HOST_PROGRAM SIM_PROGRAM SOURCE_DIR OUT.db --rows N --interval S
       [--gap-seconds G]
Then: tarvex-host poll ... --history OUT.db --http 127.0.0.1:0
"""

import argparse
import json
import math
import os
import shutil
import signal
import sqlite3
import struct
import subprocess
import sys
import tempfile
import time
import zlib

DATA_ID = 1001
MOVED = ["A面进线A相电压", "A面进线B相电压", "A面进线C相电压"]


def seed(host, sim, source, scratch):
    """One poll of a few rounds: its history's last record and the round's document."""
    line = os.path.join(scratch, "line")
    s = subprocess.Popen([sim, "--scenario", os.path.join(source, "tools/sim/scenarios/bench.yaml"), "--path-file", line],
                         stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        end = time.monotonic() + 10
        while not (os.path.exists(line) and open(line).read().strip()):
            if time.monotonic() > end:
                sys.exit("make_history.py: the simulator gave no line")
            time.sleep(0.05)
        out = os.path.join(scratch, "out")
        subprocess.run([host, "poll", "--port", open(line).read().strip(),
                        "--settings", os.path.join(source, "examples/settings/bench.json"),
                        "-C", os.path.join(source, "examples"), "--out", out, "--rounds", "2", "--interval-ms", "500"],
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, check=True, timeout=60)
    finally:
        s.send_signal(signal.SIGTERM)
        s.wait(10)
    db = sqlite3.connect(os.path.join(out, "history.db"))
    (record,) = db.execute("SELECT record FROM history WHERE data_id = ? ORDER BY id DESC LIMIT 1", (DATA_ID,)).fetchone()
    db.close()
    with open(os.path.join(out, f"document-{DATA_ID}.json"), encoding="utf-8") as f:
        doc = json.load(f)
    return bytearray(record), doc, os.path.join(out, "history.db")


def unit_float(value):
    """A float as the record holds it: high register first, each register low byte first."""
    b = struct.pack(">f", value)
    return bytes([b[1], b[0], b[3], b[2]])


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("host")
    ap.add_argument("sim")
    ap.add_argument("source")
    ap.add_argument("out")
    ap.add_argument("--rows", type=int, required=True)
    ap.add_argument("--interval", type=int, default=1)
    ap.add_argument("--gap-seconds", type=int, default=1800)
    a = ap.parse_args()
    scratch = tempfile.mkdtemp(prefix="tarvex-history-")
    try:
        record, doc, seed_db = seed(a.host, a.sim, a.source, scratch)
        offsets = {}
        for key in MOVED:
            where = record.find(unit_float(doc[key]))
            if where < 0 or record.find(unit_float(doc[key]), where + 1) >= 0:
                sys.exit(f"make_history.py: cannot place {key} ({doc[key]}) in the record")
            offsets[key] = where
        if os.path.exists(a.out):
            os.remove(a.out)
        shutil.copyfile(seed_db, a.out)
        db = sqlite3.connect(a.out)
        db.execute("DELETE FROM history")
        db.commit()
        end = int(time.time()) - 1
        start = end - (a.rows - 1) * a.interval
        gap_from = start + (end - start) * 2 // 3
        rows = 0

        def generate():
            nonlocal rows
            for i in range(a.rows):
                t = start + i * a.interval
                if gap_from <= t < gap_from + a.gap_seconds:
                    continue
                for n, key in enumerate(MOVED):
                    v = 230 + 6 * math.sin(2 * math.pi * (t / 86400 + n / 3)) + 1.5 * math.sin(2 * math.pi * t / 3600) \
                        + 0.3 * math.sin(t * 12.9898 + n)
                    record[offsets[key]:offsets[key] + 4] = unit_float(v)
                # The round's time stamp at the record's tail: year (low byte first), month,
                # day, hour, minute, second.
                lt = time.localtime(t)
                record[-7:] = struct.pack("<HBBBBB", lt.tm_year, lt.tm_mon, lt.tm_mday, lt.tm_hour, lt.tm_min, lt.tm_sec)
                rows += 1
                # With the CRC-32 the host saves beside each record: a row without one in a
                # history that has the column is damage, left out of the trends.
                yield (DATA_ID, time.strftime("%Y-%m-%d %H:%M:%S", lt), bytes(record),
                       zlib.crc32(bytes(record)))

        db.executemany("INSERT INTO history (data_id, time, record, crc32) VALUES (?, ?, ?, ?)",
                       generate())
        db.commit()
        db.close()
        print(f"{a.out}: {rows} rows of data id {DATA_ID}, every {a.interval} s from "
              f"{time.strftime('%Y-%m-%d %H:%M:%S', time.localtime(start))} to "
              f"{time.strftime('%Y-%m-%d %H:%M:%S', time.localtime(end))}, a gap of {a.gap_seconds} s at "
              f"{time.strftime('%Y-%m-%d %H:%M:%S', time.localtime(gap_from))}")
    finally:
        shutil.rmtree(scratch, ignore_errors=True)


if __name__ == "__main__":
    main()
