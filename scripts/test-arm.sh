#!/usr/bin/env bash
# Cross-builds the 32-bit ARM plug-in (preset "arm") and runs the whole test suite on
# that build under qemu-user. The ARM tarvex_ori.so lands in build/arm/tarvex_ori.so.
set -euo pipefail
cd "$(dirname "$0")/.."
jobs=$(nproc)

bash scripts/setup-arm.sh

cmake --preset arm >/dev/null
cmake --build --preset arm -j "$jobs"
ctest --preset arm -j "$jobs"
