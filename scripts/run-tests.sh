#!/usr/bin/env bash
# Sets up and runs every test: the native build with GCC and with Clang (warnings as
# errors; the live view's tests in headless Chromium, the MQTT and metrics outputs' against
# Debian's mosquitto and Prometheus among them), the 32-bit ARM builds for armhf and armel
# under emulation (the whole suite on each but the serial-line soak), the sanitizer builds
# and the fuzzers for a bounded time (TARVEX_FUZZ_SECONDS per target, default 40).
set -euo pipefail
cd "$(dirname "$0")/.."
jobs=$(nproc)

bash scripts/setup.sh
bash scripts/setup-browser.sh
bash scripts/setup-outputs.sh

# The serial-line soak runs in the first native build only: it is minutes of wall time on
# pseudo-terminals, and the line code it drives is the same in every build.
started=$(date +%s)
stage() { echo "== $1 ($(( $(date +%s) - started )) s since the start)"; }

for preset in ci clang; do
    stage "$preset: configure, build, test"
    cmake --preset "$preset" >/dev/null
    cmake --build --preset "$preset" -j "$jobs"
    if [ "$preset" = ci ]; then
        ctest --preset "$preset" -j "$jobs"
    else
        ctest --preset "$preset" -j "$jobs" -LE soak
    fi
done

for arch in armhf armel; do
    stage "$arch: cross build, test under qemu-user"
    bash scripts/test-arm.sh "$arch" -LE soak
done

stage "sanitizers and fuzzers"
bash scripts/setup-robustness.sh
bash scripts/run-sanitizers.sh
bash scripts/run-fuzzers.sh
stage "done"
