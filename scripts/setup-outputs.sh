#!/usr/bin/env bash
# Installs what the bench host's MQTT and metrics outputs and their tests need: the MQTT
# client library, a broker and its command-line clients, Prometheus (with promtool), its
# Alertmanager for the shipped alerting rules' test, and openssl for the test's
# certificates. Safe to run again.
set -euo pipefail

packages=(
    libmosquitto-dev
    mosquitto mosquitto-clients
    prometheus
    prometheus-alertmanager
    openssl
    # scripts/bench-site.sh: the fsyncs counted, and the instructions where perf counts none.
    strace valgrind
)

source "$(dirname "$0")/apt-packages.sh"
install_missing setup-outputs.sh "${packages[@]}"
