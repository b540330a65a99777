#!/usr/bin/env bash
# Installs what is missing, builds and runs the test suite.
# Usage: scripts/run-tests.sh [--asan | --armhf | --armel | --arm | --fuzz | --all | --loaded [N]]
#   (none)      the native build (build/)
#   --asan      the native build with AddressSanitizer and UBSan (build-asan/)
#   --armhf     the armhf cross build under qemu-arm (build-armhf/)
#   --armel     the armel cross build under qemu-arm (build-armel/)
#   --arm       both ARM cross builds
#   --fuzz      a short fuzzing run of the poll cycle, built with clang (build-fuzz/)
#   --all       all of them: native, sanitizer, fuzz, armhf and armel
#   --loaded N  the native suite N times (default 3) on two cores, each shared
#               with a busy loop, as on a loaded laptop or CI machine; lists
#               every test that failed in any run (exit status 1 if one did)
set -euo pipefail
cd "$(dirname "$0")/.."

usage() { sed -n '2,13s/^# \{0,1\}//p' "$0"; }

# The native suite, built, run `runs` times on the machine's last two cores
# with a busy loop on each: a test that waits for a guessed time, or bounds
# what only an idle machine gives, fails here long before a user's run does.
loaded_runs() {
    local runs=$1 n cores
    n=$(nproc)
    cores="$((n > 1 ? n - 2 : 0)),$((n - 1))"
    local logs=build/Testing/loaded
    mkdir -p "$logs"
    local hogs=()
    stop_hogs() {
        if ((${#hogs[@]})); then
            kill "${hogs[@]}" 2>/dev/null || true
            wait "${hogs[@]}" 2>/dev/null || true
        fi
        hogs=()
    }
    trap stop_hogs EXIT
    for _ in 1 2; do
        taskset -c "$cores" sh -c 'while :; do :; done' &
        hogs+=($!)
    done
    declare -A failed=()
    local r start summary name
    for ((r = 1; r <= runs; ++r)); do
        start=$SECONDS
        # The preset's own jobs (4) and time-outs: the two cores are shared.
        taskset -c "$cores" ctest --preset default >"$logs/run$r.log" 2>&1 || true
        summary=$(grep -E 'tests passed|tests failed' "$logs/run$r.log" | tail -n 1 || true)
        echo "== loaded run $r/$runs on cores $cores ($((SECONDS - start)) s): ${summary:-no summary, see $logs/run$r.log}"
        while read -r name; do
            [[ -n "$name" ]] && failed[$name]=$((${failed[$name]:-0} + 1))
        done < <(sed -n '/The following tests FAILED/,$p' "$logs/run$r.log" |
            sed -n 's/^[[:space:]]*[0-9]* - \([^ ]*\) .*/\1/p')
        [[ -n "$summary" ]] || failed["(run $r: no summary)"]=1
        # What each failing test printed, for a log that outlives the machine.
        awk '/\*\*\*(Failed|Timeout|Exception)/ { show = 1 }
             show && /^ *Start / { show = 0 }
             show && /^[0-9]+\/[0-9]+ Test/ && !/\*\*\*/ { show = 0 }
             show' "$logs/run$r.log"
    done
    stop_hogs
    trap - EXIT
    if ((${#failed[@]} == 0)); then
        echo "== every test passed in $runs loaded runs"
        return 0
    fi
    echo "== tests that failed under load (runs out of $runs); logs in $logs/:"
    for name in "${!failed[@]}"; do echo "  ${failed[$name]}  $name"; done | sort -rn
    return 1
}

native=()
arm=
loaded=
case "${1:-}" in
    "") native=(default) ;;
    --asan) native=(asan) ;;
    --armhf) arm=armhf ;;
    --armel) arm=armel ;;
    --arm) arm=all ;;
    --fuzz) native=(fuzz) ;;
    --all) native=(default asan fuzz); arm=all ;;
    --loaded)
        loaded=${2:-3}
        if ! [[ "$loaded" =~ ^[1-9][0-9]*$ ]]; then
            echo "run-tests.sh: --loaded takes a number of runs, not '$loaded'" >&2
            exit 2
        fi
        native=(default) ;;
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
    if [[ -n "$loaded" ]]; then
        loaded_runs "$loaded"
    else
        ctest --preset "$preset"
    fi
done
if [[ -n "$arm" ]]; then
    scripts/test-arm.sh --target "$arm"
fi
