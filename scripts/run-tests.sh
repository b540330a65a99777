#!/usr/bin/env bash
# Installs what is missing, builds and runs the test suite.
# Usage: scripts/run-tests.sh [--asan | --armhf | --fuzz | --all]
#   (none)    the native build (build/)
#   --asan    the native build with AddressSanitizer and UBSan (build-asan/)
#   --armhf   the armhf cross build under qemu-arm (build-armhf/)
#   --fuzz    a short fuzzing run of the poll cycle, built with clang (build-fuzz/)
#   --all     all four, in that order
set -euo pipefail
cd "$(dirname "$0")/.."

usage() { sed -n '2,8s/^# \{0,1\}//p' "$0"; }

presets=()
case "${1:-}" in
    "") presets=(default) ;;
    --asan) presets=(asan) ;;
    --armhf) presets=(armhf) ;;
    --fuzz) presets=(fuzz) ;;
    --all) presets=(default asan armhf fuzz) ;;
    -h|--help) usage; exit 0 ;;
    *) echo "run-tests.sh: unknown option '$1' (try --help)" >&2; exit 2 ;;
esac

for preset in "${presets[@]}"; do
    if [[ "$preset" == armhf ]]; then
        scripts/test-armhf.sh
        continue
    fi
    if [[ "$preset" == fuzz ]]; then
        scripts/install-deps.sh --fuzz
    else
        scripts/install-deps.sh
    fi
    echo "== $preset: configure, build, test"
    cmake --preset "$preset"
    # The presets set the build's and the tests' parallelism.
    cmake --build --preset "$preset"
    ctest --preset "$preset"
done
