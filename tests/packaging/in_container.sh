#!/usr/bin/env bash
# The Debian package in a booted Debian 12: builds the .debs from the build folder,
# checks them with lintian, and installs them into a container started with
# `systemd-nspawn --boot` from a minimal root made by debootstrap. Inside, a unit runs
# container_check.sh after boot and powers the container off; its findings come back
# in a file. The root, with the package's dependencies installed, is cached between
# runs (QMH_PACKAGING_CACHE, default /var/cache/quillmere-home-tests).
# Usage: in_container.sh BUILD_DIR      (as root; exits 77 where it cannot run)
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
top=$(cd "$here/../.." && pwd)
build=$(cd "${1:?usage: in_container.sh BUILD_DIR}" && pwd)
cache=${QMH_PACKAGING_CACHE:-/var/cache/quillmere-home-tests}
mirror=${QMH_DEBIAN_MIRROR:-http://deb.debian.org/debian}

skip() { echo "SKIP: $*"; exit 77; }
[ "$(id -u)" = 0 ] || skip "needs root"
for tool in systemd-nspawn debootstrap lintian dpkg-buildpackage; do
  command -v "$tool" >/dev/null || skip "$tool is not installed (make deps installs it)"
done

work=$(mktemp -d /var/tmp/qmh-deb-XXXXXX)
cleanup() { rm -rf "$work"; }
trap cleanup EXIT

echo "== building the packages from $build"
debs=$work/debs
mkdir -p "$debs"
if ! QMH_PREBUILT="$build" DEB_OUT="$debs" DEB_LOG="$work/deb.log" "$top/scripts/deb.sh" >/dev/null; then
  tail -40 "$work/deb.log"
  echo "FAIL: the packages did not build"
  exit 1
fi
main_deb=$(ls "$debs"/quillmere-home_*_amd64.deb)
ls -l "$debs"/*.deb

echo "== lintian"
# Errors fail; warnings are listed for the reader.
lintian --tag-display-limit 0 --fail-on error \
  "$debs"/quillmere-home_*.deb "$debs"/quillmere-home-dev-tools_*.deb | tee "$work/lintian.txt"
echo "lintian: $(grep -c '^E:' "$work/lintian.txt" || true) errors, $(grep -c '^W:' "$work/lintian.txt" || true) warnings"

echo "== the root"
# One cached root per set of dependencies, so a change of libraries makes a new one.
depends=$(dpkg-deb -f "$main_deb" Depends)
key=$(printf '%s\n' "$depends" | sha256sum | cut -c1-16)
image=$cache/bookworm-$key
if [ ! -f "$image/.complete" ]; then
  # Roots made for earlier dependencies are not needed again.
  rm -rf "$cache"/bookworm-*
  mkdir -p "$cache"
  echo "debootstrap into $image (once; a few minutes)"
  debootstrap --variant=minbase --include=systemd,systemd-sysv,dbus,procps,passwd bookworm "$image" "$mirror" \
    >"$work/debootstrap.log" 2>&1 || { tail -20 "$work/debootstrap.log"; echo "FAIL: debootstrap"; exit 1; }
  cp /etc/resolv.conf "$image/etc/resolv.conf"
  # With the updates and security fixes a real installation has.
  security=${QMH_DEBIAN_SECURITY:-http://deb.debian.org/debian-security}
  printf 'deb %s bookworm main\ndeb %s bookworm-updates main\ndeb %s bookworm-security main\n' \
    "$mirror" "$mirror" "$security" >"$image/etc/apt/sources.list"
  chroot "$image" apt-get update -qq
  DEBIAN_FRONTEND=noninteractive chroot "$image" apt-get satisfy -y -qq --no-install-recommends "$depends" \
    >"$work/satisfy.log" 2>&1 || { tail -20 "$work/satisfy.log"; echo "FAIL: the dependencies"; exit 1; }
  chroot "$image" apt-get clean
  : >"$image/etc/resolv.conf"
  touch "$image/.complete"
fi

echo "== booting a copy of it"
root=$work/root
cp -a "$image" "$root"
mkdir -p "$root/qmh-check"
cp "$here/container_check.sh" "$root/qmh-check/check.sh"
cp "$debs"/quillmere-home_*.deb "$debs"/quillmere-home-dev-tools_*.deb "$root/qmh-check/"
cat >"$root/etc/systemd/system/qmh-check.service" <<'UNIT'
[Unit]
Description=Quillmere Home package check
After=multi-user.target

[Service]
Type=oneshot
ExecStart=/bin/bash /qmh-check/check.sh
StandardOutput=append:/qmh-check/out.txt
StandardError=append:/qmh-check/out.txt
ExecStopPost=/bin/systemctl poweroff --no-block
UNIT
ln -sf /etc/systemd/system/qmh-check.service "$root/etc/systemd/system/multi-user.target.wants/qmh-check.service"
# Loopback only: the container has a network of its own with nothing behind it.
status=0
timeout 300 systemd-nspawn -q -D "$root" --boot --register=no --keep-unit --private-network \
  --console=pipe -M qmhcheck >"$work/boot.log" 2>&1 || status=$?
cat "$root/qmh-check/out.txt" 2>/dev/null || true
if [ "$status" -ne 0 ] && [ "$status" -ne 133 ]; then
  tail -20 "$work/boot.log"
  echo "FAIL: the container ended with $status"
fi
grep -q '^done$' "$root/qmh-check/out.txt" 2>/dev/null || { echo "FAIL: the check did not finish"; exit 1; }
if grep -q '^FAIL' "$root/qmh-check/out.txt"; then exit 1; fi
echo "PASS"
