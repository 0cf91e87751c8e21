#!/usr/bin/env bash
# Builds tarvex_bench in Release and runs it: the figures of a poll round, the signal
# document and a device's memory, then the budgets read from them. Arguments go to the
# benchmark binary (e.g. --benchmark_filter=document). The build directory is
# build/bench unless TARVEX_BENCH_BUILD names another. With --build-only as the only
# argument it builds and stops (scripts/bench-instructions.sh uses that).
set -euo pipefail
cd "$(dirname "$0")/.."
build=${TARVEX_BENCH_BUILD:-build/bench}
jobs=${JOBS:-$(( $(nproc) < 4 ? $(nproc) : 4 ))}

cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DTARVEX_WERROR=ON \
    -DTARVEX_BUILD_BENCHMARKS=ON -DTARVEX_BUILD_TESTS=OFF -DTARVEX_BUILD_TOOLS=OFF >/dev/null
cmake --build "$build" --target tarvex_bench -j "$jobs"
[ "${1:-}" = --build-only ] && exit 0

echo "machine: $(nproc) CPUs,$(grep -m1 'model name' /proc/cpuinfo | cut -d: -f2-), $(uname -m)"
"$build/benchmarks/tarvex_bench" "$@"
