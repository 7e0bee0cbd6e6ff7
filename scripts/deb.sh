#!/usr/bin/env bash
# Builds the Debian packages with dpkg-buildpackage and collects them in DEB_OUT
# (default build/deb). QMH_PREBUILT=<build folder> packages that build as it is.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
out=${DEB_OUT:-$top/build/deb}
cd "$top"
if [ -n "${QMH_PREBUILT:-}" ]; then
  QMH_PREBUILT=$(cd "$QMH_PREBUILT" && pwd)
  export QMH_PREBUILT
fi
# dpkg-buildpackage writes next to the source tree; the results are moved from there.
version=$(dpkg-parsechangelog -S Version)
parent=$(dirname "$top")
dpkg-buildpackage -b -us -uc -j"$(nproc)" >"${DEB_LOG:-/dev/stdout}"
mkdir -p "$out"
for f in "$parent"/quillmere-home*_"${version}"_*.deb "$parent"/quillmere-home_"${version}"_*.buildinfo \
         "$parent"/quillmere-home_"${version}"_*.changes; do
  [ -e "$f" ] && mv -f "$f" "$out"/
done
ls "$out"/*.deb
