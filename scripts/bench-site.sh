#!/usr/bin/env bash
# A site with every output of tarvex-host on (documents, history, event log, live view
# with a client, /metrics scraped, MQTT to a private mosquitto), at 1, 16, 64 and 256
# units on up to 16 Modbus TCP lines of tarvex-sim, interval 0: per device-round the CPU,
# instructions, peak RSS, bytes per output, fsyncs and drops, and the scrape's size and
# time (scripts/bench-site.py says how each is measured). Fails when an output faulted,
# or when the live view holds more than 512 KiB a device beyond its trends at 256 units.
#
#   SIZES (default "1 16 64 256"), DURATION (seconds measured per size, default 30),
#   INSTR_MAX_UNITS (callgrind's runs up to this size, default 64),
#   TARVEX_BENCH_BUILD (default build/bench; an existing build is used as it is when
#   TARVEX_BENCH_PREBUILT=1, e.g. another checkout's, to compare)
set -euo pipefail
cd "$(dirname "$0")/.."
build=${TARVEX_BENCH_BUILD:-build/bench}
jobs=${JOBS:-$(( $(nproc) < 4 ? $(nproc) : 4 ))}
for p in mosquitto mosquitto_sub strace valgrind; do
    command -v "$p" >/dev/null || { echo "bench-site: $p is not installed" >&2; exit 2; }
done
if [ "${TARVEX_BENCH_PREBUILT:-0}" != 1 ]; then
    cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DTARVEX_WERROR=ON \
        -DTARVEX_BUILD_BENCHMARKS=ON -DTARVEX_BUILD_TESTS=OFF -DTARVEX_BUILD_TOOLS=ON >/dev/null
    cmake --build "$build" --target tarvex-host tarvex-sim tarvex_ori -j "$jobs" >/dev/null
fi
BUILD=$(cd "$build" && pwd) exec python3 scripts/bench-site.py
