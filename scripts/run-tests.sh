#!/usr/bin/env bash
# Installs what is missing, builds and runs the test suite.
# Usage: scripts/run-tests.sh [--asan | --armhf | --armel | --arm | --fuzz | --all]
#   (none)    the native build (build/)
#   --asan    the native build with AddressSanitizer and UBSan (build-asan/)
#   --armhf   the armhf cross build under qemu-arm (build-armhf/)
#   --armel   the armel cross build under qemu-arm (build-armel/)
#   --arm     both ARM cross builds
#   --fuzz    a short fuzzing run of the poll cycle, built with clang (build-fuzz/)
#   --all     all of them: native, sanitizer, fuzz, armhf and armel
set -euo pipefail
cd "$(dirname "$0")/.."

usage() { sed -n '2,10s/^# \{0,1\}//p' "$0"; }

native=()
arm=
case "${1:-}" in
    "") native=(default) ;;
    --asan) native=(asan) ;;
    --armhf) arm=armhf ;;
    --armel) arm=armel ;;
    --arm) arm=all ;;
    --fuzz) native=(fuzz) ;;
    --all) native=(default asan fuzz); arm=all ;;
    -h|--help) usage; exit 0 ;;
    *) echo "run-tests.sh: unknown option '$1' (try --help)" >&2; exit 2 ;;
esac

for preset in "${native[@]}"; do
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
if [[ -n "$arm" ]]; then
    scripts/test-arm.sh --target "$arm"
fi
