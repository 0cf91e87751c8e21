#!/usr/bin/env bash
# Cross-builds tarvex_bench for the 32-bit ARM controller (Release, build/arm-bench
# unless TARVEX_ARM_BENCH_BUILD names another) and runs it under qemu-user: by default the
# heap a device holds under each profile (device_memory), which emulation counts exactly.
# Arguments go to the benchmark binary (e.g. --benchmark_filter=round).
set -euo pipefail
cd "$(dirname "$0")/.."
build=${TARVEX_ARM_BENCH_BUILD:-build/arm-bench}
jobs=${JOBS:-$(( $(nproc) < 4 ? $(nproc) : 4 ))}

bash scripts/setup-arm.sh armhf
toolchain="$(pwd)/cmake/toolchain-arm-linux.cmake"
# A build directory configured with another toolchain file keeps including it.
fresh=()
for system in "$build"/CMakeFiles/*/CMakeSystem.cmake; do
    if [ -f "$system" ] && ! grep -qxF "include(\"$toolchain\")" "$system"; then fresh=(--fresh); fi
done
cmake -S . -B "$build" "${fresh[@]}" -G Ninja -DCMAKE_TOOLCHAIN_FILE="$toolchain" \
    -DTARVEX_ARM_TRIPLET=arm-linux-gnueabihf -DCMAKE_BUILD_TYPE=Release -DTARVEX_WERROR=ON \
    -DTARVEX_BUILD_BENCHMARKS=ON -DTARVEX_BUILD_TESTS=OFF -DTARVEX_BUILD_TOOLS=OFF >/dev/null
cmake --build "$build" --target tarvex_bench -j "$jobs"

qemu=$(command -v qemu-arm || command -v qemu-arm-static)
[ $# -eq 0 ] && set -- --benchmark_filter=device_memory
# "-L /": the armhf multiarch userland, as the test presets run it.
"$qemu" -L / "$build/benchmarks/tarvex_bench" "$@"
