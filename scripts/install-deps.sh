#!/usr/bin/env bash
# Installs the Debian packages the build, the tools and the tests need, if any
# is missing. Usage: scripts/install-deps.sh [--arm] [--fuzz]
#   --arm     also the ARM cross compilers (armhf, armel) and qemu-user
#   --fuzz    also clang with its libFuzzer runtime, for the fuzz target
set -euo pipefail

usage() {
    sed -n '2,5s/^# \{0,1\}//p' "$0"
}

# dpkg-dev (dpkg-shlibdeps), file and lintian make and check the Debian packages;
# strace counts the system calls of bench/cycle_syscalls_bench; tshark (with
# capinfos) reads the line captures back as Wireshark does; socat is the relay
# that bench/line_tap_bench compares line-tap with.
packages=(cmake make g++ pkg-config googletest libgtest-dev libmodbus-dev
          libbenchmark-dev clang-format libcli11-dev dpkg-dev file lintian strace
          nlohmann-json3-dev libcpp-httplib-dev libjs-chart.js
          chromium chromium-driver python3-selenium
          python3-pymodbus python3-serial python3-serial-asyncio tshark socat)
for arg in "$@"; do
    case "$arg" in
        --arm) packages+=(g++-arm-linux-gnueabihf g++-arm-linux-gnueabi qemu-user) ;;
        --fuzz) packages+=(clang libclang-rt-14-dev) ;;
        -h|--help) usage; exit 0 ;;
        *) echo "install-deps.sh: unknown option '$arg' (try --help)" >&2; exit 2 ;;
    esac
done

missing=()
for pkg in "${packages[@]}"; do
    status=$(dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null || true)
    [[ "$status" == "install ok installed" ]] || missing+=("$pkg")
done
[[ ${#missing[@]} -eq 0 ]] && exit 0

if [[ $(id -u) -ne 0 ]]; then
    echo "install-deps.sh: missing packages: ${missing[*]}" >&2
    echo "run as root: apt-get update && apt-get install -y ${missing[*]}" >&2
    exit 1
fi
echo "installing: ${missing[*]}"
export DEBIAN_FRONTEND=noninteractive
# wireshark-common asks whether other users may capture: they may not, and
# the question must not wait for an answer.
echo "wireshark-common wireshark-common/install-setuid boolean false" | debconf-set-selections
apt-get update -q
apt-get install -y -q --no-install-recommends "${missing[@]}"
