#!/usr/bin/env bash
# `cmake --install` with DESTDIR and a prefix puts every file where that prefix means,
# and the files that name the programs' paths name them under the prefix.
# Usage: install_layout.sh BUILD_DIR
set -euo pipefail
build=${1:?usage: install_layout.sh BUILD_DIR}
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
fail=0
expect() {  # expect ROOT PATH…: each PATH exists under ROOT
  local root=$1; shift
  for p in "$@"; do
    [ -e "$root$p" ] || { echo "FAIL: missing $p (prefix $(basename "$root"))"; fail=1; }
  done
}
names() {  # names FILE TEXT: FILE holds TEXT
  grep -qF "$2" "$1" || { echo "FAIL: $1 does not hold $2"; fail=1; }
}

# prefix, its configuration folder, its systemd unit folder
while read -r prefix etc unitdir; do
  root=$tmp/$(echo "$prefix" | tr / _)
  DESTDIR=$root cmake --install "$build" --prefix "$prefix" >/dev/null
  expect "$root" "$prefix/bin/qmh-agent" "$prefix/bin/qmhctl" "$prefix/bin/qmh-tray" \
    "$prefix/bin/qmh-cloud" "$prefix/bin/qmh-phone" "$prefix/bin/qmh-dev" \
    "$unitdir/quillmere-home-agent.service" "$prefix/lib/sysusers.d/quillmere-home.conf" \
    "$etc/quillmere-home/settings" "$etc/xdg/autostart/quillmere-home.desktop" \
    "$prefix/share/applications/quillmere-home.desktop" \
    "$prefix/share/polkit-1/actions/com.velmora.quillmerehome.grant.policy" \
    "$prefix/share/icons/hicolor/16x16/apps/quillmere-home.png" \
    "$prefix/share/icons/hicolor/256x256/apps/quillmere-home.png" \
    "$prefix/share/man/man8/qmh-agent.8" "$prefix/share/man/man1/qmhctl.1" \
    "$prefix/share/man/man1/qmh-tray.1" "$prefix/share/man/man1/qmh-phone.1" \
    "$prefix/share/bash-completion/completions/qmhctl"
  names "$root$unitdir/quillmere-home-agent.service" "ExecStart=$prefix/bin/qmh-agent"
  names "$root$prefix/share/polkit-1/actions/com.velmora.quillmerehome.grant.policy" \
    ">$prefix/bin/qmh-tray</annotate>"
  # Nothing lands outside the prefix but the system's own folders for /usr.
  stray=$(cd "$root" && find . -type f | sed 's|^\.||' | grep -v "^$prefix/" | grep -v "^$etc/" | grep -v "^$unitdir/" || true)
  [ -z "$stray" ] || { echo "FAIL: outside the prefix $prefix: $stray"; fail=1; }
done <<'TABLE'
/usr        /etc                 /lib/systemd/system
/usr/local  /usr/local/etc       /usr/local/lib/systemd/system
/opt/qmh    /opt/qmh/etc         /opt/qmh/lib/systemd/system
TABLE
[ "$fail" = 0 ] && echo "install layout: ok"
exit "$fail"
