#!/usr/bin/env bash
# Fuzzes the poll cycle with any bytes on its line for longer than the test
# suite does. Builds the fuzz preset (clang, build-fuzz/) first.
# Usage: scripts/fuzz.sh [-t SECONDS] [-j JOBS]
#   -t, --time SECONDS   how long to fuzz (default 300)
#   -j, --jobs N         fuzzing processes side by side (default 1)
#   -h, --help           show this help
# What it finds is kept between runs in build-fuzz/fuzz-corpus/; an input that
# breaks the cycle is written to build-fuzz/fuzz-crashes/ and the run fails.
# Replay one with: build-fuzz/cycle_fuzz FILE
set -euo pipefail

usage() { sed -n '2,10s/^# \{0,1\}//p' "$0"; }
die() { echo "fuzz.sh: $*" >&2; exit 2; }

seconds=300
jobs=1
while [[ $# -gt 0 ]]; do
    case "$1" in
        -t|--time) [[ $# -ge 2 ]] || die "option '$1' needs a number"; seconds=$2; shift 2 ;;
        --time=*) seconds=${1#--time=}; shift ;;
        -j|--jobs) [[ $# -ge 2 ]] || die "option '$1' needs a number"; jobs=$2; shift 2 ;;
        --jobs=*) jobs=${1#--jobs=}; shift ;;
        -h|--help) usage; exit 0 ;;
        *) die "unknown option '$1' (try --help)" ;;
    esac
done
[[ "$seconds" =~ ^[1-9][0-9]*$ ]] || die "--time needs a positive number of seconds, not '$seconds'"
[[ "$jobs" =~ ^[1-9][0-9]*$ ]] || die "--jobs needs a positive number, not '$jobs'"

cd "$(dirname "$0")/.."
scripts/install-deps.sh --fuzz
cmake --preset fuzz >/dev/null
cmake --build --preset fuzz --target cycle_fuzz -j "$(nproc)"

mkdir -p build-fuzz/fuzz-corpus build-fuzz/fuzz-crashes
# The first directory takes what the fuzzer finds; the seeds in the
# repository are only read.
fork=()
[[ $jobs -gt 1 ]] && fork=(-fork="$jobs")
exec build-fuzz/cycle_fuzz -max_total_time="$seconds" -print_final_stats=1 "${fork[@]}" \
    -artifact_prefix=build-fuzz/fuzz-crashes/ build-fuzz/fuzz-corpus fuzz/corpus
