#!/usr/bin/env bash
# A short tour: starts the agent in a console with a fresh demo data folder and socket,
# shows its status and the events of a subscription through qmhctl, then stops it.
set -euo pipefail
build=${1:-build}
top=$(cd "$(dirname "$0")/.." && pwd)
agent="$top/$build/cmd/qmh-agent/qmh-agent"
ctl="$top/$build/cmd/qmhctl/qmhctl"

demo=$(mktemp -d /tmp/qmh-demo-XXXXXX)
export QMH_PIPE="$demo/run/agent.sock"
export QMH_SETTINGS="$demo/settings"          # no STUN server, default language
export XDG_CONFIG_HOME="$demo/config"          # the sealing key of this demo only
export QMH_SERVICE_USER="$(id -un)"            # the agent runs as us, not as the service account
unset NOTIFY_SOCKET

agent_pid=""; events_pid=""
cleanup() {
  [ -n "$events_pid" ] && kill "$events_pid" 2>/dev/null || true
  if [ -n "$agent_pid" ] && kill -0 "$agent_pid" 2>/dev/null; then
    kill -TERM "$agent_pid" 2>/dev/null || true
    wait "$agent_pid" 2>/dev/null || true
  fi
  rm -rf "$demo"
}
trap cleanup EXIT

step() { printf '\n\033[1m== %s\033[0m\n' "$*"; }

step "Starting qmh-agent (data: $demo/data, socket: $QMH_PIPE)"
"$agent" -data "$demo/data" -pipe "$QMH_PIPE" 2>"$demo/agent.stderr" &
agent_pid=$!
for _ in $(seq 1 500); do
  [ -S "$QMH_PIPE" ] && "$ctl" status >/dev/null 2>&1 && break
  kill -0 "$agent_pid" 2>/dev/null || { cat "$demo/agent.stderr"; exit 1; }
  sleep 0.02
done

step "qmhctl status"
"$ctl" status

step "qmhctl --json status"
"$ctl" --json status

step "Subscribing to events (qmhctl events) and asking the agent things"
"$ctl" events >"$demo/events.txt" 2>&1 &
events_pid=$!
"$ctl" call status >/dev/null
"$ctl" call set_language '{"lang":"de"}' || true   # refused: nobody has logged in yet
sleep 0.3
kill "$events_pid" 2>/dev/null || true; wait "$events_pid" 2>/dev/null || true; events_pid=""
if [ -s "$demo/events.txt" ]; then
  echo "events received:"; sed 's/^/  /' "$demo/events.txt"
else
  echo "no events yet: the agent sends them when its state changes (login, folders, phones, indexing)"
fi

step "Stopping the agent (SIGTERM)"
kill -TERM "$agent_pid"
wait "$agent_pid" && echo "agent exited with status 0"
agent_pid=""

step "The agent's log ($demo/data/logs/agent.log)"
cat "$demo/data/logs/agent.log"
