#!/usr/bin/env bash
# Installs what the bench host's MQTT and metrics outputs and their tests need: the MQTT
# client library, a broker and its command-line clients, Prometheus (with promtool), its
# Alertmanager for the shipped alerting rules' test, and openssl for the test's
# certificates; for the SNMP output a master agent, a notification receiver, net-snmp's
# tools and smilint for the project's MIB. Safe to run again.
set -euo pipefail

packages=(
    libmosquitto-dev
    mosquitto mosquitto-clients
    prometheus
    prometheus-alertmanager
    openssl
    # scripts/bench-site.sh: the fsyncs counted, and the instructions where perf counts none.
    strace valgrind
    libsnmp-dev snmpd snmptrapd snmp smitools
)

source "$(dirname "$0")/apt-packages.sh"
install_missing setup-outputs.sh "${packages[@]}"

# The IETF base MIB modules for the MIB check, cached (the check skips without them).
"$(dirname "$0")/fetch-snmp-mibs.sh" >/dev/null ||
    echo "setup-outputs.sh: no IETF base MIB modules fetched; the MIB check will be skipped"
