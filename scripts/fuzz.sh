#!/usr/bin/env bash
# Runs every libFuzzer target of a fuzz build for the given number of seconds, each
# starting from its seed corpus; new inputs go to a scratch folder, not the repository.
#   FUZZ_JOBS=n     targets run side by side (default 1)
#   FUZZ_KEEP=1     afterwards the inputs that reach new code are merged into fuzz/corpus
#   FUZZ_TARGETS="a b"  only these targets
#   FUZZ_LOG=dir    each target's full log is kept there (default: dropped)
set -euo pipefail
build=${1:-build-fuzz}
seconds=${2:-60}
top=$(cd "$(dirname "$0")/.." && pwd)
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
logs=${FUZZ_LOG:-$scratch}
mkdir -p "$logs"

one() {
  local name=$1 seeds="$top/fuzz/corpus/$1" bin="$build/fuzz/$1" log="$logs/$1.log"
  [ -x "$bin" ] || { echo "fuzz: no target $name in $build" >&2; return 1; }
  mkdir -p "$scratch/$name"
  echo "fuzz: $name for ${seconds}s"
  if ! "$bin" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -print_final_stats=1 \
      -artifact_prefix="$scratch/$name-" "$scratch/$name" "$seeds" 2>"$log"; then
    tail -40 "$log" >&2
    mkdir -p "$top/$build/fuzz-artifacts" && cp "$scratch/$name"-* "$top/$build/fuzz-artifacts/" 2>/dev/null || true
    return 1
  fi
  echo "fuzz: $name $(grep -E 'stat::number_of_executed_units' "$log" | tail -1 | tr -s ' ')" \
       "$(grep -E '^#[0-9]+.*(DONE|cov:)' "$log" | tail -1 | grep -oE 'cov: [0-9]+ ft: [0-9]+ corp: [0-9]+/[0-9]+[a-zA-Z]*')"
  if [ "${FUZZ_KEEP:-0}" = 1 ] && [ -n "$(ls -A "$scratch/$name")" ]; then
    local before after
    before=$(ls "$seeds" | wc -l)
    # Only new edges count, not new hit counts: the kept corpus stays small enough to
    # replay in every test run.
    "$bin" -merge=1 -use_counters=0 -timeout=10 -rss_limit_mb=2048 "$seeds" "$scratch/$name" 2>>"$log" >/dev/null
    after=$(ls "$seeds" | wc -l)
    echo "fuzz: $name kept $((after - before)) new inputs in fuzz/corpus/$name"
  fi
}
export -f one
export build seconds top scratch logs

targets=${FUZZ_TARGETS:-$(cd "$top/fuzz/corpus" && ls -d */ | tr -d /)}
printf '%s\n' $targets | xargs -P "${FUZZ_JOBS:-1}" -I{} bash -c 'one "$@"' _ {}
