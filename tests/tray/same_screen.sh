#!/bin/sh
# The desktop window's screenshot under Xvfb (tray-main.png) shows the screen the
# browser test drew as "welcome": of all the browser's light screenshots, welcome is
# the nearest to it, and near in its own right. The two engines place text a pixel
# apart here and there, so the screens are compared by distance, not equality.
# Usage: same_screen.sh SCREENSHOT_DIR
set -eu
dir=$1
tray=$dir/tray-main.png
[ -f "$tray" ] || { echo "no $tray: the tray test writes it"; exit 77; }
[ -f "$dir/welcome-light.png" ] || { echo "no welcome-light.png: the browser test tray_setup writes it"; exit 77; }
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
# The window's least height is 420: the part both show.
crop() { convert "$1" -crop 780x420+0+0 +repage "$2"; }
crop "$tray" "$tmp/tray.png"
best=""; bestd=9; welcome=9
for f in "$dir"/*-light.png; do
  [ "$(identify -format %w "$f")" = 780 ] || continue
  crop "$f" "$tmp/other.png"
  # "compare" prints the normalised distance in brackets and exits 1 when images differ.
  d=$(compare -metric RMSE "$tmp/tray.png" "$tmp/other.png" null: 2>&1 | sed -n 's/.*(\(.*\)).*/\1/p' || true)
  name=$(basename "$f" -light.png)
  echo "$name $d"
  [ "$name" = welcome ] && welcome=$d
  if awk -v a="$d" -v b="$bestd" 'BEGIN { exit !(a < b) }'; then best=$name; bestd=$d; fi
done
[ "$best" = welcome ] || { echo "the window is nearest to \"$best\", not \"welcome\""; exit 1; }
awk -v d="$welcome" 'BEGIN { exit !(d < 0.15) }' || { echo "the window is too far from \"welcome\": $welcome"; exit 1; }
echo "same screen: welcome at $welcome"
