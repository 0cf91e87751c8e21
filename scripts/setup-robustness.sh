#!/usr/bin/env bash
# Installs, from Debian's packages, what the sanitizer builds and the fuzzers need on top
# of scripts/setup.sh: Clang 14 with its sanitizer and libFuzzer runtimes, the symbolizer
# for readable reports, and GCC's sanitizer runtimes. Safe to run again.
set -euo pipefail

packages=(
    clang-14              # the compiler for run-sanitizers.sh and run-fuzzers.sh
    libclang-rt-14-dev    # ASan, UBSan, TSan and libFuzzer runtimes for clang-14
    llvm-14               # llvm-symbolizer: source lines in sanitizer reports
    libasan8 libubsan1 libtsan2 libgcc-12-dev  # GCC's runtimes (TARVEX_SANITIZER_CXX=g++)
    python3               # fuzz/make_corpus.py, which rewrites the seed corpora
    stress-ng             # the CPU hog of test-under-load.sh (a busy loop without it)
)

source "$(dirname "$0")/apt-packages.sh"
install_missing setup-robustness.sh "${packages[@]}"
