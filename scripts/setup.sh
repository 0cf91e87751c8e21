#!/usr/bin/env bash
# Installs, from Debian's packages, what the native build, the tools and the tests need.
# Safe to run again: only missing packages are installed.
set -euo pipefail

packages=(
    build-essential g++ clang cmake ninja-build pkg-config
    libjsoncpp-dev libyaml-cpp-dev libboost-dev
    libmodbus-dev libsqlite3-dev sqlite3
    libgtest-dev libgmock-dev libbenchmark-dev
    binutils
)

missing=()
for p in "${packages[@]}"; do
    if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q '^install ok installed$'; then
        missing+=("$p")
    fi
done
if [ ${#missing[@]} -eq 0 ]; then
    echo "setup.sh: all build packages present"
    exit 0
fi

as_root=()
if [ "$(id -u)" -ne 0 ]; then
    command -v sudo >/dev/null || { echo "setup.sh: need root or sudo for apt-get" >&2; exit 1; }
    as_root=(sudo)
fi
export DEBIAN_FRONTEND=noninteractive
"${as_root[@]}" apt-get update -qq
"${as_root[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}"
echo "setup.sh: installed ${missing[*]}"
