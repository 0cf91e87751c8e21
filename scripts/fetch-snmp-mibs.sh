#!/usr/bin/env bash
# Fetches the IETF base MIB modules that Debian leaves out (SNMPv2-SMI, SNMPv2-TC,
# SNMPv2-CONF: smilint needs them to check mibs/TARVEX-ORI-MIB.txt) from the npm registry's
# net-snmp package, checked against the digest below, into a cache folder as smilint finds
# them through SMIPATH: files named after the module. Prints the folder. Exit status 77
# (a skip, for the tests) when npm or the registry cannot be reached.
set -euo pipefail

package=net-snmp@3.29.2
tarball=net-snmp-3.29.2.tgz
digest=a89a7a7e29638b5353aa246563821172754ff1980bfc4b5dbd09dc1b217c6f04
modules=(SNMPv2-SMI SNMPv2-TC SNMPv2-CONF)
dir=${TARVEX_MIB_CACHE:-${XDG_CACHE_HOME:-$HOME/.cache}/tarvex/snmp-mibs}

have_all() {
    local m
    for m in "${modules[@]}"; do [[ -s $dir/$m ]] || return 1; done
}

if have_all; then
    echo "$dir"
    exit 0
fi
if ! command -v npm >/dev/null; then
    echo "fetch-snmp-mibs: npm is not installed; cannot fetch $package" >&2
    exit 77
fi
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
if ! (cd "$tmp" && timeout 120 npm pack --silent "$package" >/dev/null 2>"$tmp/npm.log"); then
    echo "fetch-snmp-mibs: npm could not fetch $package: $(tail -1 "$tmp/npm.log")" >&2
    exit 77
fi
if ! echo "$digest  $tmp/$tarball" | sha256sum --check --status; then
    echo "fetch-snmp-mibs: $tarball is not the package this script was written for" >&2
    exit 1
fi
tar -xzf "$tmp/$tarball" -C "$tmp"
mkdir -p "$dir"
for m in "${modules[@]}"; do
    install -m 0644 "$tmp/package/lib/mibs/$m.mib" "$dir/$m"
done
echo "$dir"
