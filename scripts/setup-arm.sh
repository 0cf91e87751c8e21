#!/usr/bin/env bash
# Installs, from Debian's packages, what the 32-bit ARM build and its emulated test run
# need: the cross compiler, qemu-user, and the armhf (multiarch) builds of the
# dependencies. Safe to run again: only missing packages are installed.
set -euo pipefail

packages=(
    g++-arm-linux-gnueabihf binutils-arm-linux-gnueabihf qemu-user
    cmake ninja-build pkg-config
    # Headers serve both architectures: Boost's are architecture-independent, and
    # libyaml-cpp-dev cannot be installed for amd64 and armhf side by side, so the
    # target gets only its runtime library.
    libboost-dev libyaml-cpp-dev libyaml-cpp0.7:armhf
    libjsoncpp-dev:armhf libmodbus-dev:armhf libsqlite3-dev:armhf
    libgtest-dev:armhf libgmock-dev:armhf
    # The runtime that ARM programs run on under qemu-user.
    libc6:armhf libstdc++6:armhf
)

missing=()
for p in "${packages[@]}"; do
    if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q '^install ok installed$'; then
        missing+=("$p")
    fi
done
if [ ${#missing[@]} -eq 0 ]; then
    echo "setup-arm.sh: all ARM build packages present"
    exit 0
fi

as_root=()
if [ "$(id -u)" -ne 0 ]; then
    command -v sudo >/dev/null || { echo "setup-arm.sh: need root or sudo for apt-get" >&2; exit 1; }
    as_root=(sudo)
fi
export DEBIAN_FRONTEND=noninteractive
if ! dpkg --print-foreign-architectures | grep -qx armhf; then
    "${as_root[@]}" dpkg --add-architecture armhf
fi
"${as_root[@]}" apt-get update -qq
"${as_root[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}"
echo "setup-arm.sh: installed ${missing[*]}"
