#!/usr/bin/env bash
# A day of rounds through the history in well under a day, and whether what is kept on
# disk and in memory stays flat: `tarvex-host poll` as the installed unit runs it
# (--config, --out, --keep-size), at interval 0, on LINES Modbus TCP
# lines, each a simulator serving DEVICES units, and one more line whose only unit never
# answers (every round waits out its timeouts). It runs until ROWS rows have been saved
# (86,400: a day of one unit at a round a second), sampling every SAMPLE seconds the
# host's VmRSS and VmHWM, the history's file and write-ahead log, its rows and the rows
# saved so far; at the end it prints the table, the growth after warm-up (the first 10 %
# left out) and the figures for docs/outputs.md. A measurement, not part of CI. Exit
# status 1 when the host died, the history outgrew KEEP_SIZE by more than its log's
# bound, or memory grew after warm-up (by more than 10 % and 2 MiB).
#
#   ROWS        rows to save (default 86400)
#   LINES       answering lines (default 8)
#   DEVICES     units on each of them (default 8)
#   SAMPLE      seconds between samples (default 30)
#   KEEP_SIZE   --keep-size (default 20M)
#   WORK        where the run's files and the CSV go (default build/ci/soak-history;
#               emptied first)
#   JOBS        build jobs (default at most 4)
set -euo pipefail
cd "$(dirname "$0")/.."
rows_wanted=${ROWS:-86400}
lines=${LINES:-8}
devices=${DEVICES:-8}
sample=${SAMPLE:-30}
keep_size=${KEEP_SIZE:-20M}
jobs=${JOBS:-$(( $(nproc) < 4 ? $(nproc) : 4 ))}
build=build/ci
work=${WORK:-$build/soak-history}
command -v sqlite3 >/dev/null || command -v python3 >/dev/null ||
    { echo "soak-history: needs python3" >&2; exit 2; }

cmake --preset ci >/dev/null
cmake --build --preset ci --target tarvex-host tarvex-sim tarvex_ori -j "$jobs" >/dev/null

rm -rf "$work"
mkdir -p "$work/out" "$work/ini"
work=$(cd "$work" && pwd)

source scripts/process-lib.sh

# The answering units, drifting from round to round, a simulator per line; the dead
# unit's line serves unit 1 only, and the device asks for unit 9 there.
unit_args=()
for ((u = 1; u <= devices; ++u)); do unit_args+=(-u "$u=$(pwd)/tools/sim/scenarios/bench.yaml"); done
for ((l = 1; l <= lines; ++l)); do
    "$build/tools/sim/tarvex-sim" --tcp 127.0.0.1:0 "${unit_args[@]}" --path-file "$work/address-$l" \
        >"$work/sim-$l.log" 2>&1 &
    pids+=($!)
done
"$build/tools/sim/tarvex-sim" --tcp 127.0.0.1:0 -u 1 --path-file "$work/address-dead" \
    >"$work/sim-dead.log" 2>&1 &
pids+=($!)
for f in $(seq -f "$work/address-%g" 1 "$lines") "$work/address-dead"; do
    wait_for 10 test -s "$f" ||
        { echo "soak-history: a simulator did not start" >&2; cat "$work"/sim*.log >&2; exit 1; }
done

python3 - "$lines" "$devices" "$(pwd)/examples/settings/bench.json" "$work" >"$work/devices.json" <<'PY'
import json, sys
lines, n, settings, work = int(sys.argv[1]), int(sys.argv[2]), sys.argv[3], sys.argv[4]
address = lambda name: open(f"{work}/address-{name}").read().strip()
devices = [{"data_id": 1000 + 100 * l + u, "settings": settings, "tcp": address(l),
            "serial": {"unit": u}} for l in range(1, lines + 1) for u in range(1, n + 1)]
devices.append({"data_id": 9999, "settings": settings, "tcp": address("dead"),
                "serial": {"unit": 9, "timeout_ms": 400}})
print(json.dumps({"devices": devices}, indent=1))
PY

(cd "$work" && exec "$OLDPWD/$build/tools/host/tarvex-host" poll --config "$work/devices.json" \
    --out "$work/out" --keep-size "$keep_size" --interval-ms 0 \
    >"$work/host.out" 2>"$work/host.err") &
host_pid=$!
pids+=("$host_pid")

db="$work/out/history.db"
csv="$work/samples.csv"
echo "seconds,rss_kib,hwm_kib,db_bytes,wal_bytes,rows,rows_saved" >"$csv"
status_of() { sed -n "s/^$1:[[:space:]]*\([0-9]*\) kB/\1/p" "/proc/$host_pid/status"; }
size_of() { [ -f "$1" ] && stat -c %s "$1" || echo 0; }
# Rows now, and the newest row's id: rows saved so far (ids are never given again).
count_rows() {
    python3 - "$db" <<'PY' 2>/dev/null || echo "0 0"
import sqlite3, sys
c = sqlite3.connect(f"file:{sys.argv[1]}?mode=ro", uri=True, timeout=10)
print(*c.execute("SELECT count(*), coalesce(max(id), 0) FROM history").fetchone())
PY
}
take_sample() {
    local rows saved
    read -r rows saved < <(count_rows)
    printf '%s,%s,%s,%s,%s,%s,%s\n' "$1" "$(status_of VmRSS)" "$(status_of VmHWM)" \
        "$(size_of "$db")" "$(size_of "$db-wal")" "$rows" "$saved" >>"$csv"
    echo "$saved"
}

echo "soak-history: $lines lines of $devices units and a dead one on $(cat "$work/address-dead");" \
    "until $rows_wanted rows, a sample every ${sample} s into $csv"
start=$(date +%s)
wait_for 30 test -s "$db" || { echo "soak-history: no history" >&2; tail -5 "$work/host.err" >&2; exit 1; }
while :; do
    elapsed=$(($(date +%s) - start))
    kill -0 "$host_pid" 2>/dev/null || { echo "soak-history: tarvex-host ended at ${elapsed} s" >&2; break; }
    saved=$(take_sample "$elapsed")
    (( saved >= rows_wanted )) && break
    sleep "$sample"
done
alive=0
kill -0 "$host_pid" 2>/dev/null && alive=1
host_status=
if [ "$alive" = 1 ]; then
    kill -TERM "$host_pid"
    host_status=0
    wait "$host_pid" || host_status=$?
fi

python3 - "$csv" "$alive" "$keep_size" "$work" "$host_status" <<'PY'
import csv, re, sys
path, alive, keep, work, status = sys.argv[1], sys.argv[2] == "1", sys.argv[3], sys.argv[4], sys.argv[5]
rows = [{k: int(v or 0) for k, v in r.items()} for r in csv.DictReader(open(path))]
if len(rows) < 3:
    print("soak-history: too few samples", file=sys.stderr); sys.exit(1)
m = re.fullmatch(r"(\d+)([KMGT]?)(i?B)?", keep.upper())
keep_bytes = int(m.group(1)) * 1024 ** " KMGT".index(m.group(2) or " ")
print(f"{'s':>6} {'RSS MiB':>8} {'HWM MiB':>8} {'db MiB':>7} {'WAL MiB':>8} {'rows':>6} {'saved':>7}")
for r in rows:
    print(f"{r['seconds']:6d} {r['rss_kib']/1024:8.1f} {r['hwm_kib']/1024:8.1f} "
          f"{r['db_bytes']/2**20:7.2f} {r['wal_bytes']/2**20:8.2f} {r['rows']:6d} {r['rows_saved']:7d}")
warm = rows[max(1, len(rows) // 10):]
first, last = warm[0], warm[-1]
# Flat: the highest RSS of the last quarter against that of the warm run's first quarter.
quarter = max(1, len(warm) // 4)
early = max(r["rss_kib"] for r in warm[:quarter])
late = max(r["rss_kib"] for r in warm[-quarter:])
rss_growth = (late - early) / max(early, 1)
peak_file = max(r["db_bytes"] + r["wal_bytes"] for r in warm)
peak_db = max(r["db_bytes"] for r in warm)
secs = rows[-1]["seconds"] or 1
print(f"\n{rows[-1]['rows_saved']} rows saved in {secs} s ({rows[-1]['rows_saved'] / secs:.1f} rows/s); "
      f"kept {last['rows']} rows under --keep-size {keep}")
print(f"after warm-up ({first['seconds']} s to {last['seconds']} s): RSS at most {early/1024:.1f} MiB in its "
      f"first quarter, {late/1024:.1f} MiB in its last ({rss_growth*100:+.1f} %), peak {max(r['hwm_kib'] for r in rows)/1024:.1f} MiB; "
      f"database at most {peak_db/2**20:.2f} MiB, with its log {peak_file/2**20:.2f} MiB")
failed = []
if not alive: failed.append("the host died")
if status not in ("", "0"): failed.append(f"the host exited {status}")
# The log is cut back to 4 MiB after each checkpoint and holds about 4 MiB between them.
if peak_file > keep_bytes + 8 * 2**20: failed.append("the history outgrew its bound")
if late - early > max(0.10 * early, 2048): failed.append("memory grew")
for f in failed: print("soak-history:", f, file=sys.stderr)
sys.exit(1 if failed else 0)
PY
