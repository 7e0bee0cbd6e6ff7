# Shared by the demo and the whole-journey benchmark (sourced, not run): the programs of
# a build, a private folder with its own settings, socket and sealing key, and helpers
# that start the development cloud service and the agent and wait for things.
# Needs $top and $build set; sets $demo, $agent, $ctl, $cloud, $phone and $url.
agent="$top/$build/cmd/qmh-agent/qmh-agent"
ctl="$top/$build/cmd/qmhctl/qmhctl"
cloud="$top/$build/tools/qmh-cloud/qmh-cloud"
phone="$top/$build/tools/qmh-phone/qmh-phone"

demo=$(mktemp -d /tmp/qmh-demo-XXXXXX)
export QMH_PIPE="$demo/run/agent.sock"
export QMH_SETTINGS="$demo/settings"          # no STUN server, default language, ICE on loopback
export XDG_CONFIG_HOME="$demo/config"          # the sealing key of this run only
export QMH_SERVICE_USER="$(id -un)"            # the agent runs as us, not as the service account
unset NOTIFY_SOCKET
printf 'IceAddresses=127.0.0.1\n' >"$QMH_SETTINGS"
chmod 755 "$demo"   # so that "nobody" reaches the socket inside

# The first account to log in owns the installation, and root (like the system account
# on other platforms) never becomes the owner: as root, qmhctl runs as "nobody".
as_user=()
[ "$(id -u)" = 0 ] && as_user=(setpriv --reuid=65534 --regid=65534 --clear-groups)
ctl() { "${as_user[@]}" "$ctl" "$@"; }

stop() {  # stop PID: SIGTERM and wait
  if [ -n "$1" ] && kill -0 "$1" 2>/dev/null; then kill -TERM "$1" 2>/dev/null || true; wait "$1" 2>/dev/null || true; fi
}
wait_for() {  # wait_for SECONDS COMMAND...: until the command succeeds
  local end=$((SECONDS + $1)); shift
  until "$@" >/dev/null 2>&1; do
    [ $SECONDS -lt $end ] || { echo "timed out waiting for: $*" >&2; return 1; }
    sleep 0.05
  done
}

start_cloud() {  # sets cloud_pid and url
  "$cloud" -listen 127.0.0.1:0 -test-api "$@" 2>"$demo/cloud.log" &
  cloud_pid=$!
  wait_for 10 grep -q "listening on" "$demo/cloud.log"
  url=$(grep -o 'listening on [^ ]*' "$demo/cloud.log" | head -1 | cut -d' ' -f3)
}
start_agent() {  # sets agent_pid
  "$agent" -data "$demo/data" -pipe "$QMH_PIPE" -server "$url" 2>"$demo/agent.stderr" &
  agent_pid=$!
  wait_for 10 ctl status || { cat "$demo/agent.stderr"; return 1; }
}
mail_code() {  # mail_code EMAIL: the last code the service "mailed" there
  grep -o "mail $1 code [0-9]*" "$demo/cloud.log" | tail -1 | awk '{print $NF}'
}
phone() { "$phone" -server "$url" -state "$demo/phone/state.json" "$@"; }
