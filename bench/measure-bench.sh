#!/usr/bin/env bash
# The cost of measuring: a 30 s 1280x720 clip converted with mp4-h264
# alone, and with --measure-quality. Each runs REPEAT times; the lines give
# the median wall and CPU time (user + system), the largest peak resident
# size, and the measured run's time as a ratio to the conversion alone.
#
#   bench/measure-bench.sh [BUILD_DIR] [REPEAT]
set -euo pipefail
build=${1:-build}
repeat=${2:-3}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
"$build/bin/tavrelle-mkmedia" mkv "$work/clip.mkv" --duration 30 --size 1280x720 --rate 25 \
  >/dev/null
declare -A wall_of cpu_of
for mode in alone quality; do
  flags=()
  [ "$mode" = quality ] && flags=(--measure-quality)
  walls=()
  cpus=()
  peak=0
  for _ in $(seq "$repeat"); do
    rm -rf "$work/out"
    /usr/bin/time -o "$work/time" -f "%e %U %S %M" "$build/bin/tavrelle-cli" convert \
      --profile mp4-h264 "${flags[@]}" --out "$work/out" "$work/clip.mkv" >/dev/null 2>&1
    read -r wall user system kb <"$work/time"
    walls+=("$wall")
    cpus+=("$(awk -v u="$user" -v s="$system" 'BEGIN { printf "%.2f", u + s }')")
    [ "$kb" -gt "$peak" ] && peak=$kb
  done
  middle=$(( (repeat + 1) / 2 ))
  wall_of[$mode]=$(printf '%s\n' "${walls[@]}" | sort -n | sed -n "${middle}p")
  cpu_of[$mode]=$(printf '%s\n' "${cpus[@]}" | sort -n | sed -n "${middle}p")
  printf '%-18s wall %6.2f s  cpu %6.2f s  peak %4d MiB\n' "$mode" "${wall_of[$mode]}" \
    "${cpu_of[$mode]}" $((peak / 1024))
done
awk -v a="${wall_of[alone]}" -v q="${wall_of[quality]}" -v ca="${cpu_of[alone]}" \
  -v cq="${cpu_of[quality]}" 'BEGIN {
    printf "--measure-quality adds %.0f %% wall time, %.0f %% CPU time\n",
      (q - a) / a * 100, (cq - ca) / ca * 100 }'
