#!/usr/bin/env bash
# The cost of tone mapping: a 10 s 1920x1080 HDR10 clip (10-bit HEVC, PQ)
# converted with output profile 3 (H.264 1920x1080), against the same
# pictures tagged as SDR, which are converted without tone mapping. Each
# conversion runs REPEAT times; the line gives the median wall and CPU time
# (user + system) and the largest peak resident size.
#
#   bench/tone-map-bench.sh [BUILD_DIR] [REPEAT]
set -euo pipefail
# shellcheck source=bench/timed-runs.sh
source "$(dirname "$0")/timed-runs.sh"
build=${1:-build}
repeat=${2:-3}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
for kind in hdr10 bt709; do
  "$build/bin/tavrelle-mkmedia" hdr10 "$work/$kind.mp4" --duration 10 --size 1920x1080 \
    --rate 25 --hdr "$kind" >/dev/null
done
for kind in hdr10 bt709; do
  timed_runs "$repeat" "$work/out" "$build/bin/tavrelle-cli" convert --profile 3 \
    --out "$work/out" "$work/$kind.mp4"
  label=$([ "$kind" = hdr10 ] && echo "HDR10, tone-mapped" || echo "same, tagged SDR")
  printf '%-20s wall %6.2f s  cpu %6.2f s  peak %4d MiB  (cpu runs: %s)\n' "$label" \
    "$RUN_WALL" "$RUN_CPU" "$RUN_PEAK_MIB" "$RUN_CPUS"
done
