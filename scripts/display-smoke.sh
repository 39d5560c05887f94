#!/usr/bin/env bash
# The window on a real X display (Xvfb): starts the program with a clip on
# its command line, converts it with the MP3 profile and saves a picture of
# the window through the hidden --screenshot mode, in the light and in the
# dark palette. Fails when the program fails, hangs or draws nothing.
#   scripts/display-smoke.sh [BUILD_DIR]
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "${1:-$here/build}" && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

"$build/bin/tavrelle-mkmedia" avi "$work/clip.avi" --duration 3 >/dev/null

# A PNG's width and height from its header, as "W H".
png_size() {
  local bytes
  bytes=($(od -An -tu1 -j16 -N8 "$1"))
  echo "$(((bytes[0] << 24) | (bytes[1] << 16) | (bytes[2] << 8) | bytes[3])) \
$(((bytes[4] << 24) | (bytes[5] << 16) | (bytes[6] << 8) | bytes[7]))"
}

for palette in light dark; do
  picture="$work/window-$palette.png"
  HOME="$work/home" XDG_CONFIG_HOME="$work/config" timeout 120 \
    xvfb-run -a -s "-screen 0 1024x768x24" \
    "$build/bin/tavrelle" -platform xcb --screenshot="$picture" --profile=9 \
    --palette="$palette" "$work/clip.avi"
  [[ "$(head -c 8 "$picture" | od -An -tx1 | tr -d ' \n')" == 89504e470d0a1a0a ]] ||
    { echo "display smoke: $picture is not a PNG" >&2; exit 1; }
  read -r width height < <(png_size "$picture")
  if ((width < 631 || height < 433)); then
    echo "display smoke: the window was ${width}x${height}" >&2
    exit 1
  fi
  echo "display smoke ($palette): the window drew ${width}x${height} on Xvfb"
done
