#!/usr/bin/env bash
# Builds the driver, the panel tools and their tests for the panels' 32-bit
# ARM targets and runs them under qemu-arm, packages included, then shows
# the glibc each binary needs. Usage: scripts/test-arm.sh [options]
#   --target T     armhf (ARMv7, hard float), armel (ARMv5TE, soft float) or
#                  all (default: all)
#   -j, --jobs N   parallel build jobs (default: number of CPUs; tests: at most 4)
#   --package      also leave the archive and the Debian packages in
#                  build-<target>/package/ and list them
#   -h, --help     show this help
# Tests that need a Modbus peer drive the native modbus-sim, which is built
# first in the native build directory (build/, preset "default").
set -euo pipefail

usage() {
    sed -n '2,12s/^# \{0,1\}//p' "$0"
}

die() {
    echo "test-arm.sh: $*" >&2
    exit 2
}

jobs=$(nproc 2>/dev/null || echo 2)
package=0
target=all
while [[ $# -gt 0 ]]; do
    case "$1" in
        --target)
            [[ $# -ge 2 ]] || die "option '$1' needs armhf, armel or all"
            target=$2
            shift 2
            ;;
        --target=*) target=${1#--target=}; shift ;;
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
case "$target" in
    armhf|armel) targets=("$target") ;;
    all) targets=(armhf armel) ;;
    *) die "--target needs armhf, armel or all, not '$target'" ;;
esac
[[ "$jobs" =~ ^[1-9][0-9]*$ ]] || die "--jobs needs a positive number, not '$jobs'"

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cd "$root"

"$root/scripts/install-deps.sh" --arm

echo "== native modbus-sim (build/)"
cmake --preset default >/dev/null
cmake --build --preset default --target modbus-sim --parallel "$jobs"

for target in "${targets[@]}"; do
    echo "== $target build (build-$target/)"
    cmake --preset "$target" >/dev/null
    cmake --build --preset "$target" --parallel "$jobs"

    echo "== $target tests under qemu-arm"
    # The tests time real serial exchanges; a few at a time keeps them honest.
    ctest --preset "$target" --parallel $(( jobs < 4 ? jobs : 4 ))
    # What the library and the panel tools need at run time, as checked.
    ctest --preset "$target" -R '^needed_check$' -V | sed -n 's/^.*-- //p'

    if [[ $package -eq 1 ]]; then
        echo "== $target packages"
        (cd "build-$target" && CMAKE_BUILD_PARALLEL_LEVEL=$jobs cpack)
        for archive in "build-$target"/package/*.tar.gz; do
            echo "$archive:"
            tar tzf "$archive"
        done
        for deb in "build-$target"/package/*.deb; do
            echo "$deb:"
            dpkg-deb -c "$deb"
        done
    fi
done
