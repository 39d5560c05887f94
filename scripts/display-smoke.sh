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
    --output="$work/out-$palette" \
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

# The window as a queue on a real display. A folder of WebM and Opus files
# given on the command line becomes rows.
mkdir -p "$work/folder"
"$build/bin/tavrelle-mkmedia" webm "$work/folder/clip.webm" --duration 1 --sample-rate 48000 >/dev/null
"$build/bin/tavrelle-mkmedia" opus "$work/folder/song.opus" --duration 1 --sample-rate 48000 >/dev/null
# Each run in a home of its own: its output folder holds only its files.
runs=0
smoke() {
  runs=$((runs + 1))
  HOME="$work/run$runs" XDG_CONFIG_HOME="$work/run$runs/config" timeout 180 \
    xvfb-run -a -s "-screen 0 1024x768x24" "$build/bin/tavrelle" -platform xcb \
    --output="$work/run$runs/out" "$@"
}
rows=$(smoke --smoke=rows "$work/folder" | sed -n 's/^row: //p' | sort | tr '\n' ' ')
[[ "$rows" == "clip.webm song.opus " ]] ||
  { echo "display smoke: the folder gave the rows '$rows'" >&2; exit 1; }
echo "display smoke: a folder of WebM and Opus files gave the rows $rows"

# A long and a short clip: Stop in the first ends the batch within a
# second, closing the window ends the program within two, and neither
# leaves a file of the canceled or waiting tasks in the output folder.
"$build/bin/tavrelle-mkmedia" mkv "$work/long.mkv" --duration 60 --size 1280x720 >/dev/null
"$build/bin/tavrelle-mkmedia" mkv "$work/short.mkv" --duration 2 --size 1280x720 >/dev/null
field() { sed -n "s/^$1: //p" <<<"$2" | head -n 1; }
no_outputs_left() {
  local folder=$1 what=$2
  if [[ -d "$folder" ]] && [[ -n "$(ls -A "$folder")" ]]; then
    echo "display smoke: $what left files in $folder:" >&2
    ls -A "$folder" >&2
    exit 1
  fi
}
for profile in mp4-hevc webm-vp9; do
  said=$(smoke --smoke=stop --profile=$profile "$work/long.mkv" "$work/short.mkv")
  stop_ms=$(field stop-ms "$said")
  [[ "$(field title "$said")" == "Tavrelle [Job Canceled]" && -n "$stop_ms" ]] ||
    { echo "display smoke: Stop with $profile did not cancel the batch:" >&2; echo "$said" >&2; exit 1; }
  ((stop_ms < 1000)) ||
    { echo "display smoke: Stop with $profile took $stop_ms ms" >&2; exit 1; }
  no_outputs_left "$(field output-folder "$said")" "Stop with $profile"
  echo "display smoke: Stop with $profile ended the batch in $stop_ms ms"

  said=$(smoke --smoke=close --profile=$profile "$work/long.mkv" "$work/short.mkv")
  ended=$(date +%s%3N)
  close_at=$(field close-at "$said")
  [[ -n "$close_at" && "$(field asked "$said")" == "A conversion is running. Stop it and quit?" ]] ||
    { echo "display smoke: closing with $profile asked nothing:" >&2; echo "$said" >&2; exit 1; }
  close_ms=$((ended - close_at))
  ((close_ms < 2000)) ||
    { echo "display smoke: closing with $profile took $close_ms ms" >&2; exit 1; }
  no_outputs_left "$(field output-folder "$said")" "closing with $profile"
  echo "display smoke: closing with $profile ended the program in $close_ms ms"
done
