#!/usr/bin/env bash
# Installs, from Debian's packages, what the native build, the tools and the tests need.
# Safe to run again: only missing packages are installed.
set -euo pipefail

packages=(
    build-essential g++ clang cmake ninja-build pkg-config
    libjsoncpp-dev libyaml-cpp-dev libboost-dev
    libmodbus-dev libsqlite3-dev sqlite3 libcli11-dev
    # The rules check's suggestions: traditional to simplified characters, with its data.
    libopencc-dev opencc
    # The bench host's live view: its HTTP server, compression and the trends' charting
    # library; cpp-httplib is the web tests' HTTP client.
    libmicrohttpd-dev zlib1g-dev libbrotli-dev libjs-dygraphs libcpp-httplib-dev
    # The bench host's MQTT output (its broker and Prometheus for the tests: setup-outputs.sh).
    libmosquitto-dev
    # The bench host's SNMP output: net-snmp's agent library (its snmpd, snmptrapd and
    # tools for the tests: setup-outputs.sh).
    libsnmp-dev
    # A Modbus TCP master that one of the simulator's tests reads it with.
    mbpoll
    libgtest-dev libgmock-dev libbenchmark-dev
    binutils
    # The Debian packages: man pages made from --help, dpkg-shlibdeps for their
    # dependencies, lintian to check them, systemd-analyze for the service unit.
    help2man lintian systemd dpkg-dev
)

source "$(dirname "$0")/apt-packages.sh"
install_missing setup.sh "${packages[@]}"
