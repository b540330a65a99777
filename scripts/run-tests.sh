#!/usr/bin/env bash
# Installs what is missing, builds and runs the test suite.
# Usage: scripts/run-tests.sh [--asan | --armhf | --all]
#   (none)    the native build (build/)
#   --asan    the native build with AddressSanitizer and UBSan (build-asan/)
#   --armhf   the armhf cross build under qemu-arm (build-armhf/)
#   --all     all three, in that order
set -euo pipefail
cd "$(dirname "$0")/.."

usage() { sed -n '2,7s/^# \{0,1\}//p' "$0"; }

presets=()
case "${1:-}" in
    "") presets=(default) ;;
    --asan) presets=(asan) ;;
    --armhf) presets=(armhf) ;;
    --all) presets=(default asan armhf) ;;
    -h|--help) usage; exit 0 ;;
    *) echo "run-tests.sh: unknown option '$1' (try --help)" >&2; exit 2 ;;
esac

jobs=$(nproc)
# The tests time real serial exchanges; a few at a time keeps them honest.
test_jobs=$(( jobs < 4 ? jobs : 4 ))

for preset in "${presets[@]}"; do
    if [[ "$preset" == armhf ]]; then
        scripts/test-armhf.sh
        continue
    fi
    scripts/install-deps.sh
    echo "== $preset: configure, build, test"
    cmake --preset "$preset"
    cmake --build --preset "$preset" -j "$jobs"
    ctest --preset "$preset" -j "$test_jobs"
done
