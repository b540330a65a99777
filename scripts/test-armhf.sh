#!/usr/bin/env bash
# Builds the driver and its unit tests for the panel (32-bit ARM Linux, armhf)
# and runs them under qemu-arm. Usage: scripts/test-armhf.sh [options]
#   -j, --jobs N   parallel build jobs (default: number of CPUs; tests: at most 4)
#   --package      also make the armhf archive (build-armhf/package/) and list it
#   -h, --help     show this help
# Tests that need a Modbus peer drive the native modbus-sim, which is built
# first in the native build directory (build/, preset "default").
set -euo pipefail

usage() {
    sed -n '2,6s/^# \{0,1\}//p' "$0"
}

die() {
    echo "test-armhf.sh: $*" >&2
    exit 2
}

jobs=$(nproc 2>/dev/null || echo 2)
package=0
while [[ $# -gt 0 ]]; do
    case "$1" in
        -j|--jobs)
            [[ $# -ge 2 ]] || die "option '$1' needs a number"
            jobs=$2
            shift 2
            ;;
        --jobs=*) jobs=${1#--jobs=}; shift ;;
        -j*) jobs=${1#-j}; shift ;;
        --package) package=1; shift ;;
        -h|--help) usage; exit 0 ;;
        *) die "unknown option '$1' (try --help)" ;;
    esac
done
[[ "$jobs" =~ ^[1-9][0-9]*$ ]] || die "--jobs needs a positive number, not '$jobs'"

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cd "$root"

"$root/scripts/install-deps.sh" --armhf

echo "== native modbus-sim (build/)"
cmake --preset default >/dev/null
cmake --build --preset default --target modbus-sim --parallel "$jobs"

echo "== armhf build (build-armhf/)"
cmake --preset armhf >/dev/null
cmake --build --preset armhf --parallel "$jobs"

echo "== armhf tests under qemu-arm"
# The tests time real serial exchanges; a few at a time keeps them honest.
ctest --preset armhf --parallel $(( jobs < 4 ? jobs : 4 ))

if [[ $package -eq 1 ]]; then
    echo "== armhf archive"
    (cd build-armhf && cpack)
    for archive in build-armhf/package/*.tar.gz; do
        echo "$archive:"
        tar tzf "$archive"
    done
fi
