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
  printf 'profile %-9s cpu %6.2f s  peak %4d MiB  (runs: %s)\n' "$profile" "$RUN_CPU" \
    "$RUN_PEAK_MIB" "$RUN_CPUS"
done
