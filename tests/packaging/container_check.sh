#!/bin/bash
# Runs inside the booted test container (see in_container.sh): installs the package,
# checks the service the way an administrator would, then upgrades (reinstalls) and
# purges it. Prints "ok …" or "FAIL …" per check and "done" at the end.
set -u
pkg=$(ls /qmh-check/quillmere-home_*.deb)
tools=$(ls /qmh-check/quillmere-home-dev-tools_*.deb)
unit=quillmere-home-agent.service
data=/var/lib/quillmere-home

ok() { echo "ok   $*"; }
fail() { echo "FAIL $*"; }
check() {  # check DESCRIPTION COMMAND…
  local what=$1; shift
  if "$@"; then ok "$what"; else fail "$what"; fi
}
wait_active() {
  for _ in $(seq 1 100); do
    [ "$(systemctl is-active "$unit")" = active ] && return 0
    sleep 0.1
  done
  return 1
}
mode_owner() { stat -c '%a %U' "$1"; }

# The agent looks for no service on the network here: no cloud, no STUN server. The
# file is the package's conffile; dpkg keeps the administrator's version.
mkdir -p /etc/quillmere-home
printf 'Server=http://127.0.0.1:9\nStunServer=\n' >/etc/quillmere-home/settings
useradd --create-home anna

echo "== install"
check "dpkg installs the package" dpkg --force-confold -i "$pkg"
check "the account exists, without a login shell, at home in the data folder" \
  bash -c 'getent passwd quillmere-home | grep -Eq ":/var/lib/quillmere-home:/(usr/)?sbin/nologin$"'
check "the service reached active (running) through its notification" wait_active
check "the service is enabled" bash -c "[ \"\$(systemctl is-enabled $unit)\" = enabled ]"
pid=$(systemctl show -p MainPID --value "$unit")
check "the agent runs as the service account" bash -c "[ \"\$(ps -o user= -p $pid)\" = quillmere-home ]"
check "no capabilities" bash -c "grep -q '^CapEff:[[:space:]]*0000000000000000$' /proc/$pid/status"
check "no new privileges" bash -c "grep -q '^NoNewPrivs:[[:space:]]*1$' /proc/$pid/status"

echo "== an ordinary user"
out=$(runuser -u anna -- qmhctl status 2>&1)
check "qmhctl status answers an ordinary user" bash -c "printf '%s' \"\$1\" | grep -q welcome" _ "$out"
echo "$out" | head -3 | sed 's/^/     /'
check "qmhctl --json status names the phase" bash -c 'runuser -u anna -- qmhctl --json status | grep -q "\"phase\":\"welcome\""'

echo "== files"
check "the data folder is the account's, 700" bash -c "[ \"\$(stat -c '%a %U' $data)\" = '700 quillmere-home' ]"
check "the logs are the account's, 700" bash -c "[ \"\$(stat -c '%a %U' $data/logs)\" = '700 quillmere-home' ]"
check "the log file is the account's, 600" bash -c "[ \"\$(stat -c '%a %U' $data/logs/agent.log)\" = '600 quillmere-home' ]"
check "the socket folder is the account's, 755" bash -c "[ \"\$(stat -c '%a %U' /run/quillmere-home)\" = '755 quillmere-home' ]"
check "the socket is open to local users, 666" bash -c "[ \"\$(stat -c '%a %U' /run/quillmere-home/agent.sock)\" = '666 quillmere-home' ]"
check "no file in the data folder is anyone else's" bash -c "[ -z \"\$(find $data ! -user quillmere-home)\" ]"
check "nothing in the data folder is readable by others" bash -c "[ -z \"\$(find $data -perm /o=rwx)\" ]"
check "the settings are root's and readable" bash -c "[ \"\$(stat -c '%a %U' /etc/quillmere-home/settings)\" = '644 root' ]"

echo "== stop"
start=$(date +%s%N)
systemctl stop "$unit"
took=$(( ($(date +%s%N) - start) / 1000000 ))
echo "     stopped in $took ms"
check "systemctl stop ends it within the 10-second grace" test "$took" -lt 10000
check "it ended cleanly" bash -c "[ \"\$(systemctl show -p ExecMainStatus --value $unit)\" = 0 ]"
check "the socket is gone" test ! -e /run/quillmere-home/agent.sock

echo "== upgrade keeps the state"
systemctl start "$unit"
wait_active
# Something to keep: an account confirmed through the development cloud service from
# the second package (on loopback), which gives the agent secrets to seal, and a
# language other than the one it chose itself.
check "the development tools install" dpkg -i "$tools"
qmh-cloud -listen 127.0.0.1:8440 >/qmh-check/cloud.log 2>&1 &
cloud=$!
sed -i 's|^Server=.*|Server=http://127.0.0.1:8440|' /etc/quillmere-home/settings
systemctl restart "$unit"
wait_active
check "an account is registered through the service named in the settings" bash -c \
  'printf "Anna\nNowak\nhaslo-do-konta-1\nhaslo-do-konta-1\n" | runuser -u anna -- qmhctl register anna@example.com >/dev/null'
code=$(sed -n 's/.*mail anna@example.com code \([0-9]*\).*/\1/p' /qmh-check/cloud.log | tail -1)
check "and confirmed" bash -c \
  "printf 'haslo-do-konta-1\n' | runuser -u anna -- qmhctl verify '$code' >/dev/null"
check "the language is changed to German" bash -c \
  'runuser -u anna -- qmhctl call set_language "{\"lang\":\"de\"}" >/dev/null'
check "the state is on disk" test -s $data/state.json
key=$(find /etc/quillmere-home/agent -type f -name '*.key' -exec sha256sum {} + 2>/dev/null | sort)
check "the sealing key is on disk" test -n "$key"
echo "settings are mine" >>/etc/quillmere-home/settings
check "dpkg installs it again" dpkg --force-confold -i "$pkg"
check "the service runs again" wait_active
check "the sealing key is kept" bash -c "[ \"\$1\" = \"\$(find /etc/quillmere-home/agent -type f -name '*.key' -exec sha256sum {} + 2>/dev/null | sort)\" ]" _ "$key"
check "the settings are kept" grep -q "settings are mine" /etc/quillmere-home/settings
check "the agent reads the kept state" bash -c 'runuser -u anna -- qmhctl --json status | grep -q "\"lang\":\"de\""'
check "and unseals the kept secrets: still signed in" \
  bash -c 'runuser -u anna -- qmhctl --json status | grep -q "\"email\":\"anna@example.com\""'
kill "$cloud" 2>/dev/null

echo "== remove, then purge"
check "dpkg removes it" dpkg -r quillmere-home
check "removal keeps the data" test -d $data
check "the service is gone" bash -c "! systemctl is-active --quiet $unit"
check "dpkg purges it" dpkg --purge quillmere-home
check "purge takes the data" test ! -e $data
check "purge takes the sealing key and the settings" test ! -e /etc/quillmere-home
check "the account stays (Debian keeps system accounts)" getent passwd quillmere-home >/dev/null
echo done
