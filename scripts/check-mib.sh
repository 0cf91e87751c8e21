#!/usr/bin/env bash
# Checks the project's MIB with smilint at level 4: no errors, no warnings. The IETF base
# modules come from fetch-snmp-mibs.sh; without them (npm or its registry unreachable) the
# check is skipped with exit status 77.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
mib=$root/mibs/TARVEX-ORI-MIB.txt
if ! command -v smilint >/dev/null; then
    echo "check-mib: smilint is not installed (Debian's smitools)" >&2
    exit 1
fi
status=0
dir=$("$root/scripts/fetch-snmp-mibs.sh") || status=$?
if [[ $status -ne 0 ]]; then
    [[ $status -eq 77 ]] && echo "check-mib: skipped: the IETF base modules are not at hand" >&2
    exit "$status"
fi
# smilint exits 0 whatever it finds: what it prints is the verdict.
out=$(SMIPATH="$dir" smilint -l 4 "$mib" 2>&1)
if [[ -n $out ]]; then
    echo "$out"
    echo "check-mib: $mib: smilint -l 4 found the above" >&2
    exit 1
fi
echo "check-mib: $mib passes smilint -l 4"
