#!/usr/bin/env bash
# Many phones against one computer sharing a large folder: builds what the run needs in
# BUILD and runs bench/load's driver (qmh-cloud, qmh-agent and qmhctl as programs, the
# phones inside the driver). Exits non-zero when any request failed.
#   scripts/load.sh [BUILD [PHONES [FILES [SECONDS]]]]   (defaults: build 16 100000 60)
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-build}
case "$build" in /*) ;; *) build="$top/$build" ;; esac
cmake -S "$top" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$build" --target qmh-load qmh-agent qmhctl qmh-cloud -j"${JOBS:-$(nproc)}" >/dev/null
exec "$build/bench/load/qmh-load" --phones "${2:-16}" --files "${3:-100000}" --seconds "${4:-60}"
