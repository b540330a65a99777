#!/usr/bin/env bash
# Installs what is missing, builds and runs the test suite.
# Usage: scripts/run-tests.sh [--asan | --armhf | --armel | --arm | --all]
#   (none)    the native build (build/)
#   --asan    the native build with AddressSanitizer and UBSan (build-asan/)
#   --armhf   the armhf cross build under qemu-arm (build-armhf/)
#   --armel   the armel cross build under qemu-arm (build-armel/)
#   --arm     both ARM cross builds
#   --all     all four, in that order
set -euo pipefail
cd "$(dirname "$0")/.."

usage() { sed -n '2,9s/^# \{0,1\}//p' "$0"; }

native=()
arm=
case "${1:-}" in
    "") native=(default) ;;
    --asan) native=(asan) ;;
    --armhf) arm=armhf ;;
    --armel) arm=armel ;;
    --arm) arm=all ;;
    --all) native=(default asan); arm=all ;;
    -h|--help) usage; exit 0 ;;
    *) echo "run-tests.sh: unknown option '$1' (try --help)" >&2; exit 2 ;;
esac

jobs=$(nproc)
# The tests time real serial exchanges; a few at a time keeps them honest.
test_jobs=$(( jobs < 4 ? jobs : 4 ))

for preset in "${native[@]}"; do
    scripts/install-deps.sh
    echo "== $preset: configure, build, test"
    cmake --preset "$preset"
    cmake --build --preset "$preset" -j "$jobs"
    ctest --preset "$preset" -j "$test_jobs"
done
if [[ -n "$arm" ]]; then
    scripts/test-arm.sh --target "$arm"
fi
