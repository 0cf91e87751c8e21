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
)

missing=()
for p in "${packages[@]}"; do
    if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q '^install ok installed$'; then
        missing+=("$p")
    fi
done
if [ ${#missing[@]} -eq 0 ]; then
    echo "setup-robustness.sh: all packages present"
    exit 0
fi

as_root=()
if [ "$(id -u)" -ne 0 ]; then
    command -v sudo >/dev/null || { echo "setup-robustness.sh: need root or sudo for apt-get" >&2; exit 1; }
    as_root=(sudo)
fi
export DEBIAN_FRONTEND=noninteractive
"${as_root[@]}" apt-get update -qq
"${as_root[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}"
echo "setup-robustness.sh: installed ${missing[*]}"
