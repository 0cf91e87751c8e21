#!/usr/bin/env bash
# Sets up and runs every test: the native build with GCC (warnings as errors; the live
# view's tests in headless Chromium, the MQTT and metrics outputs' against Debian's
# mosquitto and Prometheus among them), the 32-bit ARM builds for armhf and armel under
# emulation, the whole suite again with Clang under ASan and UBSan (warnings as errors
# there too), the concurrency tests under TSan and the fuzzers for a bounded time
# (TARVEX_FUZZ_SECONDS per target, default 40).
#
# Kept under 45 minutes on two cores, so each test runs where it tells something new:
#   - the serial-line soak (minutes of pseudo-terminal wall time, and the same line code
#     in every build) in the GCC build only; an empty TARVEX_ASAN_SKIP puts it back
#     under ASan;
#   - armhf runs the whole suite but the soak; armel, whose controllers run only the
#     plug-in, runs all but the end-to-end tests of the bench host's programs;
#   - Clang builds once, for ASan and UBSan, and runs the whole suite there with its
#     warnings as errors; TARVEX_CLANG=1 adds the plain optimised Clang build and suite.
set -euo pipefail
cd "$(dirname "$0")/.."
jobs=$(nproc)

bash scripts/setup.sh
bash scripts/setup-browser.sh
bash scripts/setup-outputs.sh

started=$(date +%s)
stage() { echo "== $1 ($(( $(date +%s) - started )) s since the start)"; }

stage "ci: configure, build, test"
cmake --preset ci >/dev/null
cmake --build --preset ci -j "$jobs"
ctest --preset ci -j "$jobs"

if [ "${TARVEX_CLANG:-0}" = 1 ]; then
    stage "clang: configure, build, test"
    cmake --preset clang >/dev/null
    cmake --build --preset clang -j "$jobs"
    ctest --preset clang -j "$jobs" -LE soak
fi

stage "armhf: cross build, test under qemu-user"
bash scripts/test-arm.sh armhf -LE soak
stage "armel: cross build, test under qemu-user"
bash scripts/test-arm.sh armel -LE 'soak|e2e'

stage "sanitizers and fuzzers"
bash scripts/setup-robustness.sh
TARVEX_ASAN_SKIP=${TARVEX_ASAN_SKIP-soak} bash scripts/run-sanitizers.sh
bash scripts/run-fuzzers.sh
stage "done"
