#!/usr/bin/env bash
# Wall time, CPU time, core use and peak memory of the command line on a 30 s
# 1280x720 H.264 + AAC clip, converted with output profile 1 and mp4-h264.
# Each conversion runs REPEAT times; the line gives the median wall and CPU
# time (user + system), the core use (CPU / (wall x cores)) and the largest
# peak resident size. Run it on a quiet machine; on a shared one, compare two
# builds with runs taken in turn (bench/results/stage-threads.md).
#
#   bench/profile-bench.sh [BUILD_DIR] [REPEAT] [CLIP]
#
# BUILD_DIR defaults to build; CLIP, when given, is used instead of a clip
# written by BUILD_DIR's generator, so that two builds convert the same file.
set -euo pipefail
# shellcheck source=bench/timed-runs.sh
source "$(dirname "$0")/timed-runs.sh"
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
  timed_runs "$repeat" "$work/out" "$build/bin/tavrelle-cli" convert --profile "$profile" \
    --out "$work/out" "$clip"
  use=$(awk -v c="$RUN_CPU" -v w="$RUN_WALL" -v n="$(nproc)" 'BEGIN { printf "%.3f", c / (w * n) }')
  printf 'profile %-9s wall %6.2f s  cpu %6.2f s  use %s  peak %4d MiB  (cpu runs: %s)\n' \
    "$profile" "$RUN_WALL" "$RUN_CPU" "$use" "$RUN_PEAK_MIB" "$RUN_CPUS"
done
