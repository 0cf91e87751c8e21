#!/usr/bin/env bash
# Sets up, builds, and runs the plug-in in the host runtime against a unit.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/setup.sh
cmake --preset default >/dev/null
cmake --build --preset default -j "$(nproc)" --target tarvex_ori tarvex-demo
./build/default/tools/tarvex-demo ./build/default/tarvex_ori.so
