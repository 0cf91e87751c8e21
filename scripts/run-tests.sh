#!/usr/bin/env bash
# Sets up and runs every test: the native build with GCC and with Clang (warnings as
# errors), then the 32-bit ARM build under emulation.
set -euo pipefail
cd "$(dirname "$0")/.."
jobs=$(nproc)

bash scripts/setup.sh

for preset in ci clang; do
    echo "== $preset: configure, build, test"
    cmake --preset "$preset" >/dev/null
    cmake --build --preset "$preset" -j "$jobs"
    ctest --preset "$preset" -j "$jobs"
done

if [ -f scripts/test-arm.sh ]; then
    echo "== arm: cross build, test under qemu-user"
    bash scripts/test-arm.sh
fi
