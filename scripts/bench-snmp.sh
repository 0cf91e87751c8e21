#!/usr/bin/env bash
# What the SNMP output costs, in instructions counted by callgrind, against Debian's snmpd
# started here on a free loopback port (its own configuration, AgentX socket and persistent
# folder in a scratch folder): DEVICES devices (default 256) with the bench fixture's
# document and the default signal set.
#   - per device-round: report() on the poll thread and the tables' update on the
#     subagent's thread (Mib::apply), the first round (which builds each device's list of
#     sensors) and the rounds after it (ROUNDS in all, default 6);
#   - a walk of every subtree served (snmpbulkwalk, 50 a request): everything the
#     subagent's thread runs for the master's requests (net-snmp's snmp_read and below),
#     in all and per object served.
#
#   DEVICES, ROUNDS, TARVEX_BENCH_BUILD (default build/bench), JOBS
set -euo pipefail
cd "$(dirname "$0")/.."
build=${TARVEX_BENCH_BUILD:-build/bench}
devices=${DEVICES:-256}
rounds=${ROUNDS:-6}
jobs=${JOBS:-$(( $(nproc) < 4 ? $(nproc) : 4 ))}
for p in valgrind snmpd snmpbulkwalk; do
    command -v "$p" >/dev/null || { echo "bench-snmp: $p is not installed (setup-outputs.sh)" >&2; exit 2; }
done

cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DTARVEX_WERROR=ON \
    -DTARVEX_BUILD_BENCHMARKS=ON -DTARVEX_BUILD_TESTS=OFF -DTARVEX_BUILD_TOOLS=ON >/dev/null
cmake --build "$build" --target tarvex_snmp_cost -j "$jobs" >/dev/null

work=$(mktemp -d)
snmpd_pid=
cost_pid=
cleanup() {
    [ -n "$cost_pid" ] && kill "$cost_pid" 2>/dev/null && wait "$cost_pid" 2>/dev/null
    [ -n "$snmpd_pid" ] && kill "$snmpd_pid" 2>/dev/null && wait "$snmpd_pid" 2>/dev/null
    rm -rf "$work"
}
trap cleanup EXIT
export MIBS= MIBDIRS=/nonexistent SNMP_PERSISTENT_DIR="$work/persist"

port=$(python3 -c 'import socket; s=socket.socket(socket.AF_INET, socket.SOCK_DGRAM); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
sock=$work/agentx.sock
# A long AgentX timeout: the subagent runs under callgrind.
cat >"$work/snmpd.conf" <<CONF
master agentx
agentXSocket $sock
agentXTimeout 120
rocommunity tarvex-bench 127.0.0.1
CONF
snmpd -f -C -c "$work/snmpd.conf" -Lf "$work/snmpd.log" "udp:127.0.0.1:$port" &
snmpd_pid=$!
for _ in $(seq 200); do [ -S "$sock" ] && break; sleep 0.05; done
[ -S "$sock" ] || { echo "bench-snmp: snmpd did not start" >&2; cat "$work/snmpd.log" >&2; exit 1; }

# run NAME ROUNDS WALK TOGGLE...: the instructions counted within the functions toggled.
run() {
    local name=$1 n=$2 walk=$3
    shift 3
    local toggles=()
    for t in "$@"; do toggles+=("--toggle-collect=$t"); done
    rm -f "$work/ready" "$work/done"
    valgrind --tool=callgrind --collect-atstart=no "${toggles[@]}" \
        --callgrind-out-file="$work/$name.cg" \
        "$build/benchmarks/tarvex_snmp_cost" "$sock" "$port" "$devices" "$n" \
        "$work/ready" "$work/done" >"$work/$name.out" 2>"$work/$name.err" &
    cost_pid=$!
    while [ ! -e "$work/ready" ]; do
        kill -0 "$cost_pid" 2>/dev/null || {
            echo "bench-snmp: tarvex_snmp_cost failed" >&2; tail -5 "$work/$name.err" >&2; exit 1; }
        sleep 0.2
    done
    if [ "$walk" = 1 ]; then
        : >"$work/walk.txt"
        for oid in .1.3.6.1.2.1.47.1.1.1 .1.3.6.1.2.1.47.1.4.1 .1.3.6.1.2.1.99.1.1 \
                   .1.3.6.1.3.4879.1; do
            snmpbulkwalk -v2c -c tarvex-bench -On -Cr50 -t 120 -r 0 "127.0.0.1:$port" "$oid" \
                >>"$work/walk.txt"
        done
    fi
    touch "$work/done"
    wait "$cost_pid"
    cost_pid=
    sed -n 's/^summary: //p; s/^totals: //p' "$work/$name.cg" | head -1 | cut -d' ' -f1
}

report='*SnmpSink::report*'
apply='bench::snmp::Mib::apply*'
first=$(run first 1 0 "$report" "$apply")
all=$(run all "$rounds" 0 "$report" "$apply")
poll=$(run poll "$rounds" 0 "$report")
walk=$(run walk 1 1 'snmp_read*')
objects=$(grep -c '^\.' "$work/walk.txt" || true)

python3 - "$devices" "$rounds" "$first" "$all" "$poll" "$walk" "$objects" <<'PY'
import sys
devices, rounds, first, all_, poll, walk, objects = (int(x) for x in sys.argv[1:])
later = (all_ - first) / ((rounds - 1) * devices)
print(f"devices {devices}, rounds {rounds}, default signal set, no alarm changes")
print(f"per device-round, first round (builds the sensors): {first / devices:,.0f} instructions")
print(f"per device-round, later rounds:                     {later:,.0f} instructions")
print(f"  of which report() on the poll thread:            {poll / (rounds * devices):,.0f} instructions")
print(f"walk of {devices} devices, every subtree (snmpbulkwalk -Cr50): {objects:,} objects, "
      f"{walk:,} instructions, {walk / max(objects, 1):,.0f} per object")
PY
