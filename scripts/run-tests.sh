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

for preset in "${presets[@]}"; do
    if [[ "$preset" == armhf ]]; then
        scripts/test-armhf.sh
        continue
    fi
    scripts/install-deps.sh
    echo "== $preset: configure, build, test"
    cmake --preset "$preset"
    # The presets set the build's and the tests' parallelism.
    cmake --build --preset "$preset"
    ctest --preset "$preset"
done
