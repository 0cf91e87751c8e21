#!/usr/bin/env bash
# Builds the libFuzzer targets with Clang, ASan and UBSan (build/fuzz) and runs each for a
# bounded time from its seed corpus (fuzz/corpus/<target>/), printing the executions per
# target. A crash, leak, sanitizer finding or broken harness check fails the script; the
# input that caused it is left in build/fuzz/artifacts/.
#
#   TARVEX_FUZZ_SECONDS   seconds per target (default 40)
#   TARVEX_FUZZ_JOBS      targets run at a time (default: the number of cores)
#   TARVEX_FUZZ_TARGETS   which targets (default: all)
#   TARVEX_FUZZ_CXX       compiler (default clang++)
set -euo pipefail
cd "$(dirname "$0")/.."

seconds=${TARVEX_FUZZ_SECONDS:-40}
jobs=${TARVEX_FUZZ_JOBS:-$(nproc)}
targets=${TARVEX_FUZZ_TARGETS:-rule_file settings device_io_control cache_load process_payload document_text host_settings host_config sim_scenario sim_rtu_frame}
cxx=${TARVEX_FUZZ_CXX:-$(command -v clang++ || command -v clang++-14 || echo clang++)}
# Absolute: the targets work in a private directory of their own.
build=$(pwd)/build/fuzz
seeds=$(pwd)/fuzz/corpus

# A quarantine of 64 MiB instead of 256: an input allocates a few MiB, and the smaller one
# saves the page faults of cycling through the large one (a tenth of a target's time).
export ASAN_OPTIONS=${ASAN_OPTIONS:-abort_on_error=1:detect_leaks=1:strict_string_checks=1:quarantine_size_mb=64}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
symbolizer=$(command -v llvm-symbolizer || command -v llvm-symbolizer-14 || true)
[ -n "$symbolizer" ] && export ASAN_SYMBOLIZER_PATH=$symbolizer

start=$(date +%s)
echo "== fuzz: build ($cxx, ASan+UBSan, libFuzzer)"
cmake -S . -B "$build" -G Ninja -DCMAKE_CXX_COMPILER="$cxx" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DTARVEX_BUILD_FUZZERS=ON -DTARVEX_SANITIZE=address,undefined \
    -DTARVEX_BUILD_TESTS=OFF -DTARVEX_BUILD_TOOLS=OFF >/dev/null
fuzz_binaries=()
for t in $targets; do fuzz_binaries+=("fuzz_$t"); done
cmake --build "$build" -j "$(nproc)" --target "${fuzz_binaries[@]}"
echo "== fuzz: built in $(( $(date +%s) - start )) s"

mkdir -p "$build/artifacts" "$build/logs"

run_target() {
    local t=$1 max_len=4096
    [ "$t" = cache_load ] && max_len=6000  # a cached record is 4879 bytes
    # The seeds stay as they are; what the run finds goes to a corpus of its own.
    local work="$build/corpus/$t"
    mkdir -p "$work"
    "$build/fuzz/fuzz_$t" -max_total_time="$seconds" -max_len="$max_len" -timeout=20 \
        -rss_limit_mb=2560 -print_final_stats=1 -artifact_prefix="$build/artifacts/$t-" \
        "$work" "$seeds/$t" >"$build/logs/$t.log" 2>&1
}

# Runs the targets, at most $jobs at a time.
declare -A pid_of
failed=()
for t in $targets; do
    while [ "$(jobs -rp | wc -l)" -ge "$jobs" ]; do wait -n || true; done
    run_target "$t" &
    pid_of[$t]=$!
done
for t in $targets; do
    if ! wait "${pid_of[$t]}"; then failed+=("$t"); fi
done

printf '%-20s %12s %8s %8s %8s\n' target executions exec/s coverage corpus
for t in $targets; do
    log="$build/logs/$t.log"
    execs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -1)
    rate=$(sed -n 's/^stat::average_exec_per_sec: *//p' "$log" | tail -1)
    cov=$(grep -o 'cov: [0-9]*' "$log" | tail -1 | cut -d' ' -f2 || true)
    corp=$(grep -o 'corp: [0-9]*' "$log" | tail -1 | cut -d' ' -f2 || true)
    printf '%-20s %12s %8s %8s %8s\n' "$t" "${execs:-?}" "${rate:-?}" "${cov:-?}" "${corp:-?}"
done

if [ ${#failed[@]} -ne 0 ]; then
    for t in "${failed[@]}"; do
        echo "== fuzz: $t FAILED; log $build/logs/$t.log, inputs:"
        ls "$build/artifacts/$t-"* 2>/dev/null || true
        grep -E 'ERROR|SUMMARY|check failed|runtime error' "$build/logs/$t.log" | head -5 || true
    done
    exit 1
fi
echo "== fuzz: every target ran ${seconds} s without a finding ($(( $(date +%s) - start )) s in all)"
