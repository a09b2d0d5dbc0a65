#!/usr/bin/env bash
# Builds and runs the end-to-end capture benchmark (as root: it makes network namespaces and
# opens packet sockets). Arguments go to capture_flood: [seconds] [UDP payload bytes].
set -euo pipefail
cd "$(dirname "$0")/../.."
if [ "$(id -u)" -ne 0 ]; then
    echo "run-capture-bench.sh: needs root (network namespaces and packet sockets)" >&2
    exit 2
fi
command -v tcpdump >/dev/null || { echo "tcpdump is missing (apt-get install tcpdump)" >&2; exit 2; }
cmake --preset bench >/dev/null
cmake --build build/bench --target capture_flood
exec build/bench/bench/capture/capture_flood "$@"
