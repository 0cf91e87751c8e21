#!/usr/bin/env bash
# Sets up and runs every test: the native build with GCC and with Clang (warnings as
# errors; the live view's tests in headless Chromium, the MQTT and metrics outputs' against
# Debian's mosquitto and Prometheus among them), the 32-bit ARM builds
# for armhf and armel under emulation (the whole suite on each), the sanitizer builds and
# the fuzzers for a bounded time
# (TARVEX_FUZZ_SECONDS per target, default 40).
set -euo pipefail
cd "$(dirname "$0")/.."
jobs=$(nproc)

bash scripts/setup.sh
bash scripts/setup-browser.sh
bash scripts/setup-outputs.sh

for preset in ci clang; do
    echo "== $preset: configure, build, test"
    cmake --preset "$preset" >/dev/null
    cmake --build --preset "$preset" -j "$jobs"
    ctest --preset "$preset" -j "$jobs"
done

for arch in armhf armel; do
    echo "== $arch: cross build, test under qemu-user"
    bash scripts/test-arm.sh "$arch"
done

bash scripts/setup-robustness.sh
bash scripts/run-sanitizers.sh
bash scripts/run-fuzzers.sh
