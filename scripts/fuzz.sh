#!/usr/bin/env bash
# Runs every libFuzzer target of a fuzz build for the given number of seconds, each
# starting from its seed corpus; new inputs go to a scratch folder, not the repository.
set -euo pipefail
build=${1:-build-fuzz}
seconds=${2:-60}
top=$(cd "$(dirname "$0")/.." && pwd)
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
status=0
for seeds in "$top"/fuzz/corpus/*/; do
  name=$(basename "$seeds")
  bin="$build/fuzz/$name"
  [ -x "$bin" ] || { echo "fuzz: no target $name in $build" >&2; status=1; continue; }
  mkdir -p "$scratch/$name"
  echo "fuzz: $name for ${seconds}s"
  if ! "$bin" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -print_final_stats=1 \
      -artifact_prefix="$scratch/$name-" "$scratch/$name" "$seeds" 2>"$scratch/$name.log"; then
    tail -40 "$scratch/$name.log" >&2
    mkdir -p "$top/$build/fuzz-artifacts" && cp "$scratch/$name"-* "$top/$build/fuzz-artifacts/" 2>/dev/null || true
    status=1
  else
    grep -E 'stat::number_of_executed_units|Done' "$scratch/$name.log" | tail -2
  fi
done
exit $status
