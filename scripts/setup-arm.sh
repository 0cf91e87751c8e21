#!/usr/bin/env bash
# Installs, from Debian's packages, what the 32-bit ARM builds and their emulated test
# runs need: the cross compilers, qemu-user, and the target builds of the
# dependencies. Usage: setup-arm.sh [armhf|armel ...]; with no argument both.
# Safe to run again: only what is missing is installed.
#
#   armhf  the multiarch :armhf packages, installed beside the machine's own.
#   armel  the :armel packages, unpacked into their own root folder
#          (TARVEX_ARMEL_SYSROOT, default /opt/tarvex/armel-sysroot): Debian's
#          security updates no longer cover armel, so its libc6 lags the machine's and
#          dpkg, which keeps a multiarch library at one version, refuses to install it.
set -euo pipefail

arches=("$@")
[ ${#arches[@]} -gt 0 ] || arches=(armhf armel)

packages=(
    qemu-user cmake ninja-build pkg-config
    # Headers serve every architecture: Boost's are architecture-independent, and
    # libyaml-cpp-dev cannot be installed for two architectures side by side, so a
    # target gets only its runtime library.
    libboost-dev libcli11-dev libyaml-cpp-dev
    # The live view's HTTP server: its one header serves every target too.
    libmicrohttpd-dev
)
armel_sysroot=()
for arch in "${arches[@]}"; do
    case $arch in
        armhf)
            packages+=(
                g++-arm-linux-gnueabihf binutils-arm-linux-gnueabihf
                libyaml-cpp0.7:armhf
                libjsoncpp-dev:armhf libmodbus-dev:armhf libsqlite3-dev:armhf
                libgtest-dev:armhf libgmock-dev:armhf
                # The benchmark's ARM build (scripts/bench-arm.sh).
                libbenchmark-dev:armhf
                # The runtime that ARM programs run on under qemu-user.
                libc6:armhf libstdc++6:armhf
                # The live view: its server's runtime (its -dev package would bring
                # GnuTLS's for armhf too), and compression.
                libmicrohttpd12:armhf zlib1g-dev:armhf libbrotli-dev:armhf
            ) ;;
        armel)
            packages+=(g++-arm-linux-gnueabi binutils-arm-linux-gnueabi)
            # Named one by one, dependencies included: unpacking resolves nothing.
            armel_sysroot=(
                libc6:armel libstdc++6:armel libgcc-s1:armel libatomic1:armel
                libyaml-cpp0.7:armel libjsoncpp25:armel libjsoncpp-dev:armel
                libmodbus5:armel libmodbus-dev:armel
                libsqlite3-0:armel libsqlite3-dev:armel
                libgtest-dev:armel libgmock-dev:armel
                # The live view: its server and what that links (GnuTLS and its own),
                # and compression.
                libmicrohttpd12:armel libmicrohttpd-dev:armel
                libgnutls30:armel libnettle8:armel libhogweed6:armel libgmp10:armel
                libp11-kit0:armel libffi8:armel libidn2-0:armel libunistring2:armel
                libtasn1-6:armel
                zlib1g:armel zlib1g-dev:armel libbrotli1:armel libbrotli-dev:armel
            ) ;;
        *)
            echo "setup-arm.sh: unknown architecture '$arch' (armhf or armel)" >&2
            exit 2 ;;
    esac
done

source "$(dirname "$0")/apt-packages.sh"
FOREIGN_ARCH="${arches[*]}" install_missing setup-arm.sh "${packages[@]}"
if [ ${#armel_sysroot[@]} -gt 0 ]; then
    FOREIGN_ARCH=armel unpack_sysroot setup-arm.sh \
        "${TARVEX_ARMEL_SYSROOT:-/opt/tarvex/armel-sysroot}" "${armel_sysroot[@]}"
fi
