#!/usr/bin/env bash
# CPU time and peak memory of the command line on a 30 s 1280x720 H.264 + AAC
# clip, converted with output profile 1 (AVI for devices) and mp4-h264.
# Each conversion runs REPEAT times; the line gives the median CPU time (user
# + system) and the largest peak resident size. Run it on a quiet machine.
#
#   bench/profile-bench.sh [BUILD_DIR] [REPEAT] [CLIP]
#
# BUILD_DIR defaults to build; CLIP, when given, is used instead of a clip
# written by BUILD_DIR's generator, so that two builds convert the same file.
set -euo pipefail
build=${1:-build}
repeat=${2:-3}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
clip=${3:-$work/clip-720p.mp4}
if [ ! -f "$clip" ]; then
  "$build/bin/tavrelle-mkmedia" mp4 "$clip" --duration 30 --size 1280x720 --rate 25 \
    --sample-rate 48000 --channels 2
fi
for profile in 1 mp4-h264; do
  runs=()
  peak=0
  for _ in $(seq "$repeat"); do
    rm -rf "$work/out"
    /usr/bin/time -o "$work/time" -f "%U %S %M" "$build/bin/tavrelle-cli" convert \
      --profile "$profile" --out "$work/out" "$clip" >/dev/null 2>&1
    read -r user system kb <"$work/time"
    runs+=("$(awk -v u="$user" -v s="$system" 'BEGIN { printf "%.2f", u + s }')")
    [ "$kb" -gt "$peak" ] && peak=$kb
  done
  median=$(printf '%s\n' "${runs[@]}" | sort -n | sed -n "$(( (repeat + 1) / 2 ))p")
  printf 'profile %-9s cpu %6.2f s  peak %4d MiB  (runs: %s)\n' "$profile" "$median" \
    $((peak / 1024)) "${runs[*]}"
done
