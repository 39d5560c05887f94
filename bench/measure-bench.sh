#!/usr/bin/env bash
# The cost of measuring: a 30 s 1280x720 clip converted with mp4-h264
# alone, with --measure-quality and with --loudness -16. Each runs REPEAT
# times; the lines give the median wall and CPU time (user + system), the
# largest peak resident size, and each measured run's time as a share of the
# conversion alone.
#
#   bench/measure-bench.sh [BUILD_DIR] [REPEAT]
set -euo pipefail
# shellcheck source=bench/timed-runs.sh
source "$(dirname "$0")/timed-runs.sh"
build=${1:-build}
repeat=${2:-3}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
"$build/bin/tavrelle-mkmedia" mkv "$work/clip.mkv" --duration 30 --size 1280x720 --rate 25 \
  >/dev/null
declare -A flags_of=([alone]="" [quality]="--measure-quality" [loudness]="--loudness -16")
declare -A wall_of cpu_of
for mode in alone quality loudness; do
  # shellcheck disable=SC2086  # the flags are words on purpose
  timed_runs "$repeat" "$work/out" "$build/bin/tavrelle-cli" convert --profile mp4-h264 \
    ${flags_of[$mode]} --out "$work/out" "$work/clip.mkv"
  wall_of[$mode]=$RUN_WALL
  cpu_of[$mode]=$RUN_CPU
  printf '%-10s wall %6.2f s  cpu %6.2f s  peak %4d MiB\n' "$mode" "$RUN_WALL" "$RUN_CPU" \
    "$RUN_PEAK_MIB"
done
for mode in quality loudness; do
  awk -v a="${wall_of[alone]}" -v m="${wall_of[$mode]}" -v ca="${cpu_of[alone]}" \
    -v cm="${cpu_of[$mode]}" -v flags="${flags_of[$mode]}" 'BEGIN {
      printf "%s adds %.0f %% wall time, %.0f %% CPU time\n", flags, (m - a) / a * 100,
        (cm - ca) / ca * 100 }'
done
