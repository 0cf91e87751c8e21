#!/usr/bin/env bash
# Cross-builds the 32-bit ARM plug-in (preset "arm") and runs the whole test suite on
# that build under qemu-user, the simulator's and the end-to-end tests included: they
# start the ARM tarvex-sim and tarvex-host through the same emulator. The ARM
# tarvex_ori.so lands in build/arm/tarvex_ori.so.
set -euo pipefail
cd "$(dirname "$0")/.."
jobs=$(nproc)

bash scripts/setup-arm.sh

# Asked for explicitly: a build directory configured before cross builds ran the
# simulator's tests still holds them switched off.
cmake --preset arm -DTARVEX_SIM_TESTS=ON >/dev/null
cmake --build --preset arm -j "$jobs"
ctest --preset arm -j "$jobs"
