#!/usr/bin/env bash
# What the whole bench host costs beside the plug-in it hosts, in instructions counted by
# callgrind: `tarvex-host poll` with its default outputs (documents, event log, history,
# console) on LINES Modbus TCP lines to the simulator, UNITS units spread over them, ROUNDS
# rounds, start-up and shut-down included, per device and round; beside it the plug-in's
# own round and code 801 (round+801/profile2/lean of tarvex_bench), and the ratio of the
# two, both from the same build. Fails when the ratio passes BUDGET.
#
#   UNITS (default 16), LINES (default 1; 256 units take 16, as a line holds 247 at
#   most), ROUNDS (default 6), BUDGET (default 2.5), TARVEX_BENCH_BUILD (default
#   build/bench)
set -euo pipefail
cd "$(dirname "$0")/.."
build=${TARVEX_BENCH_BUILD:-build/bench}
units=${UNITS:-16}
lines=${LINES:-1}
rounds=${ROUNDS:-6}
budget=${BUDGET:-2.5}
jobs=${JOBS:-$(( $(nproc) < 4 ? $(nproc) : 4 ))}
command -v valgrind >/dev/null || { echo "bench-host-cost: valgrind is not installed" >&2; exit 2; }

cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DTARVEX_WERROR=ON \
    -DTARVEX_BUILD_BENCHMARKS=ON -DTARVEX_BUILD_TESTS=OFF -DTARVEX_BUILD_TOOLS=ON >/dev/null
cmake --build "$build" --target tarvex_bench tarvex-host tarvex-sim tarvex_ori -j "$jobs" >/dev/null

(( units % lines == 0 )) || { echo "bench-host-cost: UNITS must be a multiple of LINES" >&2; exit 2; }
. scripts/site-lib.sh
work=$(mktemp -d)
cleanup() {
    stop_site
    rm -rf "$work"
}
trap cleanup EXIT
start_site "$build/tools/sim/tarvex-sim" "$work" "$lines" $((units / lines)) ||
    { echo "bench-host-cost: the simulators did not start" >&2; exit 1; }

# The host, whole, every thread counted from the first instruction.
valgrind --tool=callgrind --callgrind-out-file="$work/host.cg" \
    "$build/tools/host/tarvex-host" poll --config "$work/site.json" \
    --rounds "$rounds" --interval-ms 0 --out "$work/out" \
    >"$work/host.out" 2>"$work/host.err" || {
    echo "bench-host-cost: tarvex-host failed" >&2; tail -5 "$work/host.err" >&2; exit 1; }
completed=$(grep -c '^round [0-9]*  data id [0-9]*  [0-9]' "$work/host.out" || true)
host=$(sed -n 's/^summary: //p; s/^totals: //p' "$work/host.cg" | head -1 | cut -d' ' -f1)

# The plug-in's round and code 801, as scripts/bench-instructions.sh counts them.
valgrind --tool=callgrind --collect-atstart=no --callgrind-out-file="$work/plugin.cg" \
    "$build/benchmarks/tarvex_bench" --benchmark_filter='^round\+801/profile2/lean$' \
    --benchmark_min_time=0.05 --benchmark_repetitions=3 >/dev/null 2>"$work/plugin.err"
spans=$(sed -n 's/^measured spans: //p' "$work/plugin.err")
plugin=$(sed -n 's/^summary: //p; s/^totals: //p' "$work/plugin.cg" | head -1 | cut -d' ' -f1)

python3 - "$host" "$completed" "$units" "$rounds" "$plugin" "$spans" "$budget" "$lines" <<'PY'
import sys
host, completed, units, rounds, plugin, spans = (int(x) for x in sys.argv[1:7])
budget = float(sys.argv[7])
lines = int(sys.argv[8])
expected = units * rounds
per_round = host / expected
per_plugin = plugin / spans
print(f"tarvex-host poll, {units} units on {lines} Modbus TCP line(s), {rounds} rounds, default outputs")
print(f"  device rounds completed      {completed} of {expected}")
print(f"  whole process                {host:,} instructions")
print(f"  per device and round         {per_round:,.0f}")
print(f"plug-in round + code 801       {per_plugin:,.0f} (round+801/profile2/lean)")
ratio = per_round / per_plugin
print(f"ratio                          {ratio:.2f} (at most {budget:g})")
if completed != expected:
    print("bench-host-cost: not every round completed; the figure is not comparable", file=sys.stderr)
    sys.exit(1)
if ratio > budget:
    print(f"bench-host-cost: the host costs {ratio:.2f} x the plug-in's round + 801, past {budget:g}",
          file=sys.stderr)
    sys.exit(1)
PY
