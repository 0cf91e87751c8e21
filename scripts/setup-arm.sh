#!/usr/bin/env bash
# Installs, from Debian's packages, what the 32-bit ARM build and its emulated test run
# need: the cross compiler, qemu-user, and the armhf (multiarch) builds of the
# dependencies. Safe to run again: only missing packages are installed.
set -euo pipefail

packages=(
    g++-arm-linux-gnueabihf binutils-arm-linux-gnueabihf qemu-user
    cmake ninja-build pkg-config
    # Headers serve both architectures: Boost's and CLI11's are architecture-independent, and
    # libyaml-cpp-dev cannot be installed for amd64 and armhf side by side, so the
    # target gets only its runtime library.
    libboost-dev libcli11-dev libyaml-cpp-dev libyaml-cpp0.7:armhf
    libjsoncpp-dev:armhf libmodbus-dev:armhf libsqlite3-dev:armhf
    libgtest-dev:armhf libgmock-dev:armhf
    # The runtime that ARM programs run on under qemu-user.
    libc6:armhf libstdc++6:armhf
)

source "$(dirname "$0")/apt-packages.sh"
FOREIGN_ARCH=armhf install_missing setup-arm.sh "${packages[@]}"
