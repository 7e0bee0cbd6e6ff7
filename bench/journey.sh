#!/usr/bin/env bash
# The whole journey of a file to a phone on this machine: qmh-agent serves a file to
# "qmh-phone get" through qmh-cloud signalling, WebRTC on loopback, Noise and the file
# request protocol. Prints the download rate, the raw data-channel rate of bench_rtc
# measured in the same run and their ratio, and how long "qmh-phone ls" takes from its
# start to its answer (connecting included).
#   bench/journey.sh [BUILD [MiB]]   (defaults: build, 256)
# Goals: at least 50 MB/s, at least 60 % of the raw figure, ls within 1 s.
set -euo pipefail
build=${1:-build}
mib=${2:-256}
top=$(cd "$(dirname "$0")/.." && pwd)
source "$top/scripts/world.sh"

agent_pid=""; cloud_pid=""; pair_pid=""
cleanup() { stop "$pair_pid"; stop "$agent_pid"; stop "$cloud_pid"; rm -rf "$demo"; }
trap cleanup EXIT
now() { date +%s.%N; }
calc() { awk "BEGIN { print $1 }"; }
secs() { calc "$2 - $1"; }

start_cloud
start_agent
password="bench-haslo-2026"
email=bench@example.com
printf 'Anna\nNowak\n%s\n%s\n' "$password" "$password" | ctl register "$email" >/dev/null
printf '%s\n' "$password" | ctl verify "$(mail_code "$email")" >/dev/null
printf '%s\n' "$password" | ctl setup Bench >/dev/null
share="$demo/Dom"
mkdir -p "$share"
head -c $((mib << 20)) /dev/urandom >"$share/duzy.bin"
ctl share "$share" >/dev/null

printf '%s\n' "$password" | phone login "$email" >/dev/null
"${as_user[@]}" "$ctl" pair >"$demo/pair.txt" 2>&1 &
pair_pid=$!
wait_for 10 grep -q 'qmh1://pair?' "$demo/pair.txt"
qr=$(grep -o 'qmh1://pair?[^[:space:]]*' "$demo/pair.txt" | head -1)
printf '%s\n' "$password" | phone pair "$qr" >/dev/null 2>&1
wait "$pair_pid"; pair_pid=""

# Connecting: the median of five runs of ls.
times=()
for _ in 1 2 3 4 5; do
  t0=$(now); phone -bind 127.0.0.1 ls Dom >/dev/null; t1=$(now)
  times+=("$(secs "$t0" "$t1")")
done
ls_median=$(printf '%s\n' "${times[@]}" | sort -n | sed -n 3p)

t0=$(now)
phone -bind 127.0.0.1 get Dom duzy.bin "$demo/pobrany.bin"
t1=$(now)
cmp -s "$share/duzy.bin" "$demo/pobrany.bin" || { echo "journey: the download differs from the file" >&2; exit 1; }
took=$(secs "$t0" "$t1")
bytes=$((mib << 20))
rate=$(calc "$bytes / 1000000 / $took")
after=$(calc "$bytes / 1000000 / ($took - $ls_median)")

raw=$("$top/$build/bench/bench_rtc" "$mib" | sed -n 's/^conn: .*: \([0-9.]*\) MB\/s$/\1/p')
printf 'journey: ls answered in %.3f s (median of 5, connecting included)\n' "$ls_median"
printf 'journey: get %d MiB in %.2f s: %.1f MB/s (%.1f MB/s once connected)\n' "$mib" "$took" "$rate" "$after"
printf 'journey: raw data channel (bench_rtc conn): %.1f MB/s; get / raw = %.0f %%\n' "$raw" \
  "$(calc "100 * $rate / $raw")"
