#!/usr/bin/env bash
# Two builds of the command line on the same 30 s 1280x720 H.264 + AAC clip,
# profile 1 and mp4-h264, their runs taken in turn, so that a shared
# machine's changing speed falls on both alike. Each line gives the median
# wall and CPU time (user + system), the core use (CPU / (wall x cores)) and
# the largest peak resident size, then every run's wall time.
#
#   bench/compare-builds.sh BUILD_A BUILD_B [REPEAT]
set -euo pipefail
before=$1 after=$2 repeat=${3:-5}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
clip=$work/clip-720p.mp4
"$after/bin/tavrelle-mkmedia" mp4 "$clip" --duration 30 --size 1280x720 --rate 25 \
  --sample-rate 48000 --channels 2
declare -A walls cpus peaks
for _ in $(seq "$repeat"); do
  for profile in 1 mp4-h264; do
    for build in "$before" "$after"; do
      rm -rf "$work/out"
      /usr/bin/time -o "$work/time" -f "%e %U %S %M" "$build/bin/tavrelle-cli" convert \
        --profile "$profile" --out "$work/out" "$clip" >/dev/null 2>&1
      read -r wall user system kb <"$work/time"
      walls[$build $profile]+="$wall "
      cpus[$build $profile]+="$(awk -v u="$user" -v s="$system" 'BEGIN { printf "%.2f", u + s }') "
      peaks[$build $profile]+="$kb "
    done
  done
done
median() { tr ' ' '\n' <<<"$1" | sed '/^$/d' | sort -n | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }
for profile in 1 mp4-h264; do
  for build in "$before" "$after"; do
    key="$build $profile"
    wall=$(median "${walls[$key]}")
    cpu=$(median "${cpus[$key]}")
    peak=$(($(tr ' ' '\n' <<<"${peaks[$key]}" | sed '/^$/d' | sort -n | tail -1) / 1024))
    use=$(awk -v c="$cpu" -v w="$wall" -v n="$(nproc)" 'BEGIN { printf "%.3f", c / (w * n) }')
    printf '%-9s %-24s wall %6.2f s  cpu %6.2f s  use %s  peak %4d MiB  (walls: %s)\n' \
      "$profile" "$build" "$wall" "$cpu" "$use" "$peak" "${walls[$key]}"
  done
done
