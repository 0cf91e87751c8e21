#!/usr/bin/env bash
# Builds the Debian packages and the controller archives into out/packages/:
#   tarvex-host_<version>_amd64.deb     the bench host, simulator, plug-in and service
#   tarvex-ori_<version>_armhf.deb, tarvex-ori_<version>_armel.deb
#   tarvex_ori-<version>-armhf.tar.gz, tarvex_ori-<version>-armel.tar.gz
# and shows lintian's verdict on each package. Usage: build-packages.sh [amd64|armhf|armel ...]
# (default all three). Exit status 1 when lintian reports an error.
set -euo pipefail
cd "$(dirname "$0")/.."
jobs=$(( $(nproc) < 6 ? $(nproc) : 6 ))
out=out/packages
mkdir -p "$out"

arches=("$@")
[ ${#arches[@]} -gt 0 ] || arches=(amd64 armhf armel)

bash scripts/setup.sh >/dev/null
status=0
for arch in "${arches[@]}"; do
    case $arch in
        amd64) preset=ci; generators=DEB ;;
        armhf) preset=arm; generators="TGZ;DEB" ;;
        armel) preset=armel; generators="TGZ;DEB" ;;
        *) echo "build-packages.sh: unknown architecture '$arch' (amd64, armhf or armel)" >&2
           exit 2 ;;
    esac
    [ "$arch" = amd64 ] || bash scripts/setup-arm.sh "$arch" >/dev/null
    echo "== $arch: configure, build, pack ($generators)"
    cmake --preset "$preset" >/dev/null
    cmake --build --preset "$preset" -j "$jobs"
    (cd "build/$preset" && cpack -G "$generators" -B "$PWD/../../$out" >/dev/null)
done
rm -rf "$out/_CPack_Packages"

for deb in "$out"/*.deb; do
    echo "== lintian $deb"
    lintian --fail-on error "$deb" || status=1
done
ls -l "$out"
exit $status
