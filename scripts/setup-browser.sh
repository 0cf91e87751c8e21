#!/usr/bin/env bash
# Installs, from Debian's packages, what the live view's browser tests need: headless
# Chromium, its WebDriver and a font with the signal names' Chinese characters.
# Safe to run again: only missing packages are installed.
set -euo pipefail

packages=(
    chromium chromium-driver python3
    fonts-wqy-microhei
)

source "$(dirname "$0")/apt-packages.sh"
install_missing setup-browser.sh "${packages[@]}"
