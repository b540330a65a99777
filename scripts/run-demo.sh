#!/usr/bin/env bash
# Installs what is missing, builds, and runs panel-host in simulate mode: the
# driver polls a simulated Modbus slave over a pseudo-terminal pair.
# Usage: scripts/run-demo.sh [SECONDS]   (default 10; 0 runs until Ctrl-C)
set -euo pipefail
cd "$(dirname "$0")/.."

case "${1:-}" in
    -h|--help) sed -n '2,4s/^# \{0,1\}//p' "$0"; exit 0 ;;
esac
seconds=${1:-10}
if ! [[ "$seconds" =~ ^[0-9]+$ ]]; then
    echo "run-demo.sh: SECONDS must be a whole number, not '$seconds'" >&2
    exit 2
fi

scripts/install-deps.sh
cmake --preset default >/dev/null
cmake --build --preset default -j "$(nproc)" --target panel-host plc_driver
if [[ "$seconds" -eq 0 ]]; then
    exec build/panel-host
fi
exec build/panel-host --duration "$seconds"
