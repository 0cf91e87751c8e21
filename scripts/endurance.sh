#!/usr/bin/env bash
# Leaves the whole bench host running with every output on at once and watches whether
# it stays bounded: `tarvex-host poll` on one Modbus TCP line to the simulator serving
# DEVICES units, with the live view (a client holding /events open the whole time,
# /metrics scraped every few seconds, one signal's /history asked now and then), MQTT to
# a mosquitto of its own on loopback, a history bounded by --keep-size, an event log
# rotated at a small size and a plug-in log. Every SAMPLE seconds it notes the host's
# VmRSS and VmHWM, open fds, threads, the live view's index bytes, the history file, the
# event and plug-in logs and the rounds completed; at the end it prints the table, the
# growth after warm-up (the first 10 % of the run left out) and whether the host is
# alive and kept its pace. A measurement, not part of CI. Exit status 1 when the host died,
# exited other than 0 at the SIGINT that ends the run, a round failed or the pace of the
# last quarter fell more than 10 % below the first's.
#
#   DURATION     seconds to run (default 1800)
#   DEVICES      units on the line (default 16)
#   SAMPLE       seconds between samples (default 30)
#   KEEP_SIZE    --keep-size of the history (default 20M)
#   EVENTS_MAX   --events-max-size (default 4M), also --plugin-log-max-size
#   SCRAPE       seconds between /metrics scrapes (default 5)
#   HISTORY_ASK  seconds between /history requests (default 60)
#   WORK         where the run's files and the CSV go (default build/default/endurance-DEVICES;
#                emptied first)
#   JOBS         build jobs (default at most 4)
set -euo pipefail
cd "$(dirname "$0")/.."
duration=${DURATION:-1800}
devices=${DEVICES:-16}
sample=${SAMPLE:-30}
keep_size=${KEEP_SIZE:-20M}
events_max=${EVENTS_MAX:-4M}
scrape=${SCRAPE:-5}
history_ask=${HISTORY_ASK:-60}
jobs=${JOBS:-$(( $(nproc) < 4 ? $(nproc) : 4 ))}
build=build/default
work=${WORK:-$build/endurance-$devices}
command -v mosquitto >/dev/null || { echo "endurance: mosquitto is not installed (scripts/setup-outputs.sh)" >&2; exit 2; }
command -v curl >/dev/null || { echo "endurance: curl is not installed" >&2; exit 2; }

cmake --preset default >/dev/null
cmake --build --preset default --target tarvex-host tarvex-sim tarvex_ori -j "$jobs" >/dev/null

rm -rf "$work"
mkdir -p "$work/out"
work=$(cd "$work" && pwd)

source scripts/process-lib.sh

# The broker, on a free loopback port, anonymous, its log in the work folder.
mqtt_port=$(free_port)
{
    echo "listener $mqtt_port 127.0.0.1"
    echo "user $(id -un)"
    echo "allow_anonymous true"
    echo "log_dest file $work/mosquitto.log"
} >"$work/mosquitto.conf"
mosquitto -c "$work/mosquitto.conf" >"$work/mosquitto.err" 2>&1 &
pids+=($!)
wait_for 5 bash -c "exec 3<>/dev/tcp/127.0.0.1/$mqtt_port" 2>/dev/null ||
    { echo "endurance: mosquitto did not listen on $mqtt_port" >&2; cat "$work/mosquitto.err" >&2; exit 1; }

# The simulator: the bench unit at every address, drifting from round to round.
unit_args=()
for ((u = 1; u <= devices; ++u)); do unit_args+=(-u "$u=$(pwd)/tools/sim/scenarios/bench.yaml"); done
"$build/tools/sim/tarvex-sim" --tcp 127.0.0.1:0 "${unit_args[@]}" --path-file "$work/address" \
    >"$work/sim.log" 2>&1 &
pids+=($!)
wait_for 10 test -s "$work/address" || { echo "endurance: the simulator did not start" >&2; cat "$work/sim.log" >&2; exit 1; }

python3 - "$devices" "$(pwd)/examples/settings/bench.json" >"$work/devices.json" <<'PY'
import json, sys
n, settings = int(sys.argv[1]), sys.argv[2]
print(json.dumps({"devices": [{"data_id": 1000 + u, "settings": settings, "serial": {"unit": u}}
                              for u in range(1, n + 1)]}, indent=1))
PY

"$build/tools/host/tarvex-host" poll --config "$work/devices.json" --tcp "$(cat "$work/address")" \
    --interval-ms 1000 --out "$work/out" --history "$work/out/history.db" --keep-size "$keep_size" \
    --events "$work/out/events.jsonl" --events-max-size "$events_max" \
    --plugin-log "$work/out/plugin.log" --plugin-log-max-size "$events_max" \
    --http 127.0.0.1:0 --mqtt "mqtt://127.0.0.1:$mqtt_port" \
    >"$work/host.out" 2>"$work/host.err" &
host_pid=$!
pids+=("$host_pid")
wait_for 30 grep -q 'live view on http://' "$work/host.out" ||
    { echo "endurance: tarvex-host did not serve its view" >&2; tail -5 "$work/host.err" >&2; exit 1; }
url=$(sed -n 's|.*live view on \(http://[^ ]*\)/.*|\1|p; s|.*live view on \(http://[^ ]*[^/]\)$|\1|p' \
    "$work/host.out" | head -1)
url=${url%/}

# A client that holds /events open the whole run and notes what it hears.
python3 - "$url/events" "$work/stream.status" <<'PY' &
import sys, time, urllib.request
url, status = sys.argv[1], sys.argv[2]
counts = {"bytes": 0, "round": 0, "tick": 0, "resync": 0, "other": 0}
last = time.time()
with urllib.request.urlopen(url, timeout=30) as stream:
    for line in stream:
        counts["bytes"] += len(line)
        if line.startswith(b"event: "):
            kind = line[7:].strip().decode()
            counts[kind if kind in counts else "other"] += 1
        now = time.time()
        if now - last >= 1:
            last = now
            with open(status + ".new", "w") as f:
                f.write(" ".join(f"{k}={v}" for k, v in counts.items()) + f" at={now:.0f}\n")
            import os; os.replace(status + ".new", status)
PY
pids+=($!)

# /metrics every SCRAPE seconds (the last kept), one signal's last hour every HISTORY_ASK.
(
    n=0
    while :; do
        curl -sf --compressed -o "$work/metrics.new" "$url/metrics" && mv "$work/metrics.new" "$work/metrics.txt" ||
            echo "$(date +%s) metrics scrape failed" >>"$work/client-errors.log"
        if (( n % (history_ask / scrape > 0 ? history_ask / scrape : 1) == 0 )); then
            curl -sf --compressed -o "$work/history.json" \
                "$url/api/devices/1001/history?key=A%E9%9D%A2%E8%BF%9B%E7%BA%BFA%E7%9B%B8%E7%94%B5%E5%8E%8B&points=1500" ||
                echo "$(date +%s) history request failed" >>"$work/client-errors.log"
        fi
        n=$((n + 1))
        sleep "$scrape"
    done
) &
pids+=($!)

csv="$work/samples.csv"
echo "seconds,rss_kib,hwm_kib,fds,threads,index_bytes,history_bytes,events_bytes,plugin_log_bytes,rounds_completed,rounds_failed,stream_rounds" >"$csv"
status_of() { sed -n "s/^$1:[[:space:]]*\([0-9]*\) kB/\1/p" "/proc/$host_pid/status"; }
bytes_of() { local t=0 f; for f in "$@"; do [ -f "$f" ] && t=$((t + $(stat -c %s "$f"))); done; echo "$t"; }
take_sample() {
    local elapsed=$1 index rounds failed
    read -r index rounds failed < <(curl -sf --compressed "$url/api/devices" | python3 -c '
import json, sys
d = json.load(sys.stdin)
print(d.get("history_bytes", 0), sum(x.get("rounds", 0) for x in d["devices"]),
      sum(x.get("failures", 0) for x in d["devices"]))' 2>/dev/null || echo "0 0 0")
    local stream_rounds
    stream_rounds=$(sed -n 's/.*round=\([0-9]*\).*/\1/p' "$work/stream.status" 2>/dev/null || true)
    printf '%s,%s,%s,%s,%s,%s,%s,%s,%s,%s,%s,%s\n' "$elapsed" "$(status_of VmRSS)" "$(status_of VmHWM)" \
        "$(ls "/proc/$host_pid/fd" | wc -l)" "$(sed -n 's/^Threads:[[:space:]]*//p' "/proc/$host_pid/status")" \
        "$index" \
        "$(bytes_of "$work/out/history.db" "$work/out/history.db-wal" "$work/out/history.db-journal")" \
        "$(bytes_of "$work/out"/events.jsonl*)" "$(bytes_of "$work/out"/plugin.log*)" \
        "$rounds" "$failed" \
        "${stream_rounds:-0}" >>"$csv"
}

echo "endurance: $devices devices on $(cat "$work/address"), view $url, broker 127.0.0.1:$mqtt_port;" \
    "${duration} s, a sample every ${sample} s into $csv"
start=$(date +%s)
sleep "$scrape"
while :; do
    now=$(date +%s)
    elapsed=$((now - start))
    kill -0 "$host_pid" 2>/dev/null || { echo "endurance: tarvex-host ended at ${elapsed} s" >&2; break; }
    take_sample "$elapsed"
    (( elapsed >= duration )) && break
    next=$((elapsed + sample < duration ? elapsed + sample : duration))
    sleep $((start + next - $(date +%s) > 0 ? start + next - $(date +%s) : 0))
done
alive=0
kill -0 "$host_pid" 2>/dev/null && alive=1
# Stopped as Ctrl-C would, before the broker: its closing lines say what MQTT lost.
host_status=
if [ "$alive" = 1 ]; then
    kill -INT "$host_pid"
    host_status=0
    wait "$host_pid" || host_status=$?
fi

python3 - "$csv" "$alive" "$devices" "$work" "$host_status" <<'PY'
import csv, glob, os, sys
path, alive, devices, work = sys.argv[1], sys.argv[2] == "1", int(sys.argv[3]), sys.argv[4]
host_status = sys.argv[5]
rows = [{k: int(v or 0) for k, v in r.items()} for r in csv.DictReader(open(path))]
if len(rows) < 3:
    print("endurance: too few samples", file=sys.stderr); sys.exit(1)
mib = lambda b: b / 1048576
print(f"{'s':>6} {'RSS MiB':>8} {'HWM MiB':>8} {'fds':>5} {'thr':>4} {'index MiB':>9} "
      f"{'history MiB':>11} {'events MiB':>10} {'plog MiB':>8} {'rounds':>8} {'failed':>6}")
for r in rows:
    print(f"{r['seconds']:>6} {r['rss_kib']/1024:>8.1f} {r['hwm_kib']/1024:>8.1f} {r['fds']:>5} "
          f"{r['threads']:>4} {mib(r['index_bytes']):>9.1f} {mib(r['history_bytes']):>11.2f} "
          f"{mib(r['events_bytes']):>10.2f} {mib(r['plugin_log_bytes']):>8.2f} "
          f"{r['rounds_completed']:>8} {r['rounds_failed']:>6}")
end = rows[-1]["seconds"]
warm = [r for r in rows if r["seconds"] >= end * 0.1]
a, b = warm[0], warm[-1]
hours = (b["seconds"] - a["seconds"]) / 3600 or 1e-9
# A least-squares slope over the samples after warm-up, beside the end-to-end figure.
def slope(key):
    return fit([r[key] / 1024 for r in warm])
def fit(ys):
    xs = [r["seconds"] / 3600 for r in warm]
    mx, my = sum(xs) / len(xs), sum(ys) / len(ys)
    den = sum((x - mx) ** 2 for x in xs) or 1e-9
    return sum((x - mx) * (y - my) for x, y in zip(xs, ys)) / den
rss_other = [(r["rss_kib"] * 1024 - r["index_bytes"]) / 1048576 for r in warm]
print()
print(f"after warm-up ({a['seconds']} s to {b['seconds']} s):")
print(f"  RSS            {a['rss_kib']/1024:.1f} -> {b['rss_kib']/1024:.1f} MiB: "
      f"{(b['rss_kib'] - a['rss_kib']) / 1024 / hours:+.1f} MiB/h (fit {slope('rss_kib'):+.1f} MiB/h)")
print(f"  index          {mib(a['index_bytes']):.1f} -> {mib(b['index_bytes']):.1f} MiB "
      f"(bounded per device; it fills its first hour of rows as they are)")
print(f"  RSS - index    {rss_other[0]:.1f} -> {rss_other[-1]:.1f} MiB: "
      f"{(rss_other[-1] - rss_other[0]) / hours:+.1f} MiB/h (fit {fit(rss_other):+.1f} MiB/h)")
print(f"  VmHWM          {b['hwm_kib']/1024:.1f} MiB")
print(f"  fds            {min(r['fds'] for r in warm)} to {max(r['fds'] for r in warm)};"
      f" threads {min(r['threads'] for r in warm)} to {max(r['threads'] for r in warm)}")
print(f"  history        {min(r['history_bytes'] for r in warm)/1048576:.2f} to "
      f"{max(r['history_bytes'] for r in warm)/1048576:.2f} MiB")
print(f"  event logs     {max(r['events_bytes'] for r in rows)/1048576:.2f} MiB at most"
      f" ({len(glob.glob(os.path.join(work, 'out', 'events.jsonl*')))} files);"
      f" plug-in logs {max(r['plugin_log_bytes'] for r in rows)/1048576:.2f} MiB at most")
console = sum(os.path.getsize(os.path.join(work, f)) for f in ("host.out", "host.err"))
print(f"  console        {console/1048576:.2f} MiB written (the journal's to bound)")
pace = (b["rounds_completed"] - a["rounds_completed"]) / devices / (b["seconds"] - a["seconds"] or 1)
first = warm[: max(2, len(warm) // 4)]
last = warm[-max(2, len(warm) // 4):]
rate = lambda rs: (rs[-1]["rounds_completed"] - rs[0]["rounds_completed"]) / devices / (rs[-1]["seconds"] - rs[0]["seconds"] or 1)
print(f"  rounds         {b['rounds_completed']} completed, {b['rounds_failed']} failed; "
      f"{pace:.3f} a second per device ({rate(first):.3f} in the first quarter after warm-up, "
      f"{rate(last):.3f} in the last); the /events client heard {b['stream_rounds']} rounds")
closing = [l.rstrip() for f in ("host.out", "host.err") for l in open(os.path.join(work, f), errors="replace")
           if "message(s) published" in l or "outputs failed" in l][-3:]
for l in closing:
    print(f"  at the stop    {l}")
ok = alive and rate(last) >= 0.9 * rate(first) and b["rounds_failed"] == 0 and host_status == "0"
print(f"tarvex-host {'alive' if alive else 'DEAD'} at the end (exit status {host_status or '-'} after SIGINT);"
      f" pace {'kept' if rate(last) >= 0.9 * rate(first) else 'NOT kept'}")
sys.exit(0 if ok else 1)
PY
