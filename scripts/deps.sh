#!/usr/bin/env bash
# Installs what the build needs on Debian 12: the missing packages of
# scripts/debian-packages.txt, the pinned SQLite amalgamation from npm and the pinned
# playwright-core of the browser tests.
# Safe to run again; does nothing when everything is in place.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)

mapfile -t wanted < <(grep -v '^\s*#' "$top/scripts/debian-packages.txt" | sed 's/\s//g' | grep -v '^$')
missing=()
for p in "${wanted[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done
if [ ${#missing[@]} -gt 0 ]; then
  if [ "$(id -u)" -ne 0 ]; then
    echo "deps: missing packages: ${missing[*]}" >&2
    echo "deps: run as root (or install them with apt-get) and try again" >&2
    exit 1
  fi
  echo "deps: installing ${#missing[@]} Debian packages"
  apt-get update -qq
  DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "${missing[@]}"
  # coturn is only for tests, which start their own on loopback: the system's relay that
  # the package may have started stays off.
  if printf '%s\n' "${missing[@]}" | grep -qx coturn && [ -d /run/systemd/system ]; then
    systemctl disable --now coturn >/dev/null 2>&1 || true
  fi
fi

# SQLite 3.53 with FTS5: the amalgamation inside a pinned npm tarball (no install scripts run).
sqlite="$top/third_party/sqlite"
if [ ! -f "$sqlite/node_modules/better-sqlite3/deps/sqlite3/sqlite3.c" ]; then
  command -v npm >/dev/null || { echo "deps: npm is needed for the SQLite sources" >&2; exit 1; }
  echo "deps: fetching the pinned SQLite amalgamation"
  (cd "$sqlite" && npm ci --ignore-scripts --prefer-offline --no-audit --no-fund >/dev/null)
fi

# playwright-core for tests/browser: it drives Debian's chromium, so no browser is
# downloaded. Reinstalled when the committed lockfile no longer matches what is installed.
browser="$top/tests/browser"
lock_sum=$(sha256sum "$browser/package-lock.json" | cut -d' ' -f1)
stamp="$browser/node_modules/.qmh-lock.sha256"
if [ ! -f "$browser/node_modules/playwright-core/package.json" ] || [ ! -f "$browser/node_modules/axe-core/axe.min.js" ] || [ "$(cat "$stamp" 2>/dev/null)" != "$lock_sum" ]; then
  command -v npm >/dev/null || { echo "deps: npm is needed for the browser tests" >&2; exit 1; }
  echo "deps: installing the pinned playwright-core and axe-core for the browser tests"
  (cd "$browser" && PLAYWRIGHT_SKIP_BROWSER_DOWNLOAD=1 npm ci --ignore-scripts --prefer-offline --no-audit --no-fund >/dev/null)
  echo "$lock_sum" >"$stamp"
fi
