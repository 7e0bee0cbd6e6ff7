#!/usr/bin/env bash
# quietly.sh "WHAT" COMMAND...: one line saying what is being done, the command's own
# output kept in a log that is shown only when the command fails.
set -uo pipefail
what=$1; shift
log=$(mktemp /tmp/qmh-step-XXXXXX.log)
printf '%s ... ' "$what"
start=$SECONDS
if "$@" >"$log" 2>&1; then
  printf 'done (%ds)\n' $((SECONDS - start))
  rm -f "$log"
else
  status=$?
  printf 'FAILED\n\n'
  cat "$log" >&2
  printf '\n%s failed (exit %d); its full output is above and in %s\n' "$what" "$status" "$log" >&2
  exit "$status"
fi
