#!/usr/bin/env bash
# Runs every test labelled `timed` (those that wait on time or on another process) RUNS
# times in a row on a machine loaded as CI's is: the tests and a CPU hog on each core,
# confined together to CORES with taskset. Builds the ci preset first where needed.
#
#   CORES=0,1    the cores the tests and the hogs share (CI has two)
#   RUNS=20      how many passes
#   SOAK=1       also the serial-line soak (label soak; minutes per pass)
#   JOBS=nproc   parallel jobs of the build
# Other arguments go to ctest, e.g. -R 'MqttBroker|sim\.' for a subset.
#
# Prints one line per test that failed (name, failures/runs) and a summary line; exits
# non-zero when any run failed. Each pass's ctest output is kept in
# build/ci/under-load-CORES/, so that runs on other cores can go on at the same time.
set -euo pipefail
cd "$(dirname "$0")/.."

cores=${CORES:-0,1}
runs=${RUNS:-20}
build=build/ci
logs=$build/under-load-$cores

# The number of cores in a taskset list such as 0,1 or 4-7,9.
count_cores() {
    local n=0 part
    IFS=, read -ra parts <<<"$1"
    for part in "${parts[@]}"; do
        if [[ $part == *-* ]]; then n=$((n + ${part#*-} - ${part%-*} + 1)); else n=$((n + 1)); fi
    done
    echo "$n"
}
ncores=$(count_cores "$cores")

if [ ! -f "$build/CMakeCache.txt" ]; then cmake --preset ci >/dev/null; fi
if ! cmake --build --preset ci -j "${JOBS:-$(nproc)}" >"$build/under-load-build.log" 2>&1; then
    tail -n 30 "$build/under-load-build.log" >&2
    echo "test-under-load: the build failed (whole log: $build/under-load-build.log)" >&2
    exit 2
fi

select=(-L timed)
if [ "${SOAK:-0}" != 1 ]; then select+=(-LE soak); fi
select+=("$@")

mapfile -t tests < <(ctest --preset ci -N "${select[@]}" | sed -n 's/^ *Test *#[0-9]*: //p')
if [ "${#tests[@]}" -eq 0 ]; then
    echo "test-under-load: no test matches ${select[*]}" >&2
    exit 2
fi

hogs=()
stop_hogs() {
    local pid
    for pid in "${hogs[@]}"; do kill "$pid" 2>/dev/null || true; done
    for pid in "${hogs[@]}"; do wait "$pid" 2>/dev/null || true; done
    hogs=()
}
trap stop_hogs EXIT
trap "exit 130" INT TERM
if command -v stress-ng >/dev/null; then
    taskset -c "$cores" stress-ng --cpu "$ncores" --quiet >/dev/null 2>&1 &
    hogs+=($!)
else
    for _ in $(seq "$ncores"); do
        taskset -c "$cores" bash -c 'while :; do :; done' &
        hogs+=($!)
    done
fi

rm -rf "$logs"
mkdir -p "$logs"
echo "test-under-load: ${#tests[@]} test(s), $runs run(s), on cores $cores beside $ncores hog(s)"
declare -A failures=()
failed_runs=0
started=$(date +%s)
for run in $(seq "$runs"); do
    run_started=$(date +%s)
    log=$logs/run-$run.log
    status=0
    taskset -c "$cores" ctest --preset ci -j "$ncores" "${select[@]}" >"$log" 2>&1 || status=$?
    # ctest's closing list: "  42 - Suite.Name  # GetParam() = ... (Failed)".
    failed_here=0
    while IFS= read -r name; do
        failures[$name]=$((${failures[$name]:-0} + 1))
        failed_here=$((failed_here + 1))
    done < <(sed -n '/^The following tests FAILED:/,$p' "$log" |
        sed -n 's/^[[:space:]]*[0-9]* - \(.*\) ([A-Za-z ]*)$/\1/p' | sed 's/  # GetParam.*//')
    if [ "$status" -ne 0 ] && [ "$failed_here" -eq 0 ]; then
        failures["(ctest itself, see $log)"]=1
        failed_here=1
    fi
    [ "$failed_here" -eq 0 ] || failed_runs=$((failed_runs + 1))
    echo "run $run/$runs: $failed_here failed ($(($(date +%s) - run_started)) s)"
done
stop_hogs

for name in "${!failures[@]}"; do
    echo "FAILED $name: ${failures[$name]}/$runs"
done | sort
total=0
for name in "${!failures[@]}"; do total=$((total + failures[$name])); done
echo "test-under-load: ${#tests[@]} test(s) x $runs run(s) on cores $cores:" \
    "$total failure(s) in ${#failures[@]} test(s), $failed_runs run(s) with a failure," \
    "$(($(date +%s) - started)) s"
[ "$total" -eq 0 ]
