#!/usr/bin/env bash
# Prints the project's speed figures.
set -euo pipefail
build=${1:-build}
"$build/bench/bench_pipe" 10000
"$build/bench/bench_emit" --benchmark_min_time=0.2
"$build/bench/bench_proto" --benchmark_min_time=0.5
"$build/bench/bench_rtc" 256
"$build/bench/bench_thumb"
"$build/bench/bench_hostile"
"$build/bench/bench_fileproto_read" 1024 3
"$build/tests/clouddev/bench_clouddev_start"
"$build/bench/bench_index_scan"
"$(dirname "$0")/../bench/journey.sh" "$build"
