#!/usr/bin/env bash
# The main job: sets up, builds, starts the unit simulator on a pseudo-terminal with
# the bundled scenario, and lets the bench host poll it for a few rounds while it serves
# the live view in the browser. ROUNDS=0 polls (and serves) until Ctrl-C; HTTP=[ADDR:]PORT
# chooses where the view listens (default 127.0.0.1 on a free port, printed at the start).
set -euo pipefail
cd "$(dirname "$0")/.."

rounds=${ROUNDS:-5}
http=${HTTP:-127.0.0.1:0}

bash scripts/setup.sh
cmake --preset default >/dev/null
cmake --build --preset default -j "$(nproc)" --target tarvex_ori tarvex-host tarvex-sim

build=build/default
run=$build/main-run
rm -rf "$run"
mkdir -p "$run"

sim_pid=
cleanup() {
    if [ -n "$sim_pid" ]; then
        kill "$sim_pid" 2>/dev/null || true
        wait "$sim_pid" 2>/dev/null || true
    fi
}
trap cleanup EXIT
trap 'exit 130' INT TERM

"$build/tools/sim/tarvex-sim" --scenario tools/sim/scenarios/bench.yaml \
    --path-file "$run/line" >"$run/sim.log" 2>&1 &
sim_pid=$!
for _ in $(seq 1 100); do
    [ -s "$run/line" ] && break
    if ! kill -0 "$sim_pid" 2>/dev/null; then
        echo "run-main.sh: the simulator did not start:" >&2
        cat "$run/sim.log" >&2
        exit 1
    fi
    sleep 0.1
done
if [ ! -s "$run/line" ]; then
    echo "run-main.sh: the simulator did not open a pseudo-terminal" >&2
    exit 1
fi
port=$(cat "$run/line")
echo "== tarvex-sim serves the bundled scenario on $port"
echo "== the live view is served while the rounds run (ROUNDS=0 keeps it running, Ctrl-C stops)"

"$build/tools/host/tarvex-host" poll --port "$port" \
    --settings examples/settings/bench.json -C examples \
    --out "$run" --rounds "$rounds" --interval-ms 1000 --http "$http" \
    --events "$run/events.jsonl"

echo "== signal documents, event log, history and the plug-in's log are in $run"
