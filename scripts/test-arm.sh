#!/usr/bin/env bash
# Cross-builds the 32-bit ARM plug-in for one controller userland and runs the test
# suite on that build under qemu-user, the simulator's and the end-to-end tests
# included: they start the ARM tarvex-sim and tarvex-host through the same emulator.
# Usage: test-arm.sh [armhf|armel] [ctest options...]
#   armhf (default)  preset "arm",   build/arm/tarvex_ori.so
#   armel            preset "armel", build/armel/tarvex_ori.so, run as an ARM926
# Further options go to ctest, e.g. -L 'arm|boundary|e2e' for a part of the suite.
set -euo pipefail
cd "$(dirname "$0")/.."
jobs=$(nproc)

arch=${1:-armhf}
[ $# -eq 0 ] || shift
case $arch in
    armhf) preset=arm ;;
    armel) preset=armel ;;
    *) echo "test-arm.sh: unknown architecture '$arch' (armhf or armel)" >&2; exit 2 ;;
esac

bash scripts/setup-arm.sh "$arch"

# A build directory first configured with another toolchain file (an earlier name of
# it, or another checkout's) keeps including that one: configure it afresh.
fresh=()
for system in build/"$preset"/CMakeFiles/*/CMakeSystem.cmake; do
    if [ -f "$system" ] &&
        ! grep -qxF "include(\"$PWD/cmake/toolchain-arm-linux.cmake\")" "$system"; then
        fresh=(--fresh)
    fi
done
# Asked for explicitly: a build directory configured before cross builds ran the
# simulator's tests still holds them switched off.
cmake --preset "$preset" "${fresh[@]}" -DTARVEX_SIM_TESTS=ON >/dev/null
cmake --build --preset "$preset" -j "$jobs"
ctest --preset "$preset" -j "$jobs" "$@"
