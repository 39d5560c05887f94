# shellcheck shell=bash disable=SC2034  # sets the RUN_ variables for its caller
# Sourced by the benchmark scripts.
#
#   timed_runs REPEAT OUT_DIR COMMAND...
#
# Runs COMMAND REPEAT times under /usr/bin/time, removing OUT_DIR before each
# run so that every run writes a fresh output, and sets RUN_WALL and RUN_CPU
# (the medians in seconds, CPU being user + system), RUN_CPUS (every run's CPU
# time) and RUN_PEAK_MIB (the largest peak resident size).
timed_runs() {
  local repeat=$1 out=$2
  shift 2
  local times walls=() cpus=() peak=0 wall user system kb
  times=$(mktemp)
  for _ in $(seq "$repeat"); do
    rm -rf "$out"
    /usr/bin/time -o "$times" -f "%e %U %S %M" "$@" >/dev/null 2>&1
    read -r wall user system kb <"$times"
    walls+=("$wall")
    cpus+=("$(awk -v u="$user" -v s="$system" 'BEGIN { printf "%.2f", u + s }')")
    [ "$kb" -gt "$peak" ] && peak=$kb
  done
  rm -f "$times"
  local middle=$(((repeat + 1) / 2))
  RUN_WALL=$(printf '%s\n' "${walls[@]}" | sort -n | sed -n "${middle}p")
  RUN_CPU=$(printf '%s\n' "${cpus[@]}" | sort -n | sed -n "${middle}p")
  RUN_CPUS="${cpus[*]}"
  RUN_PEAK_MIB=$((peak / 1024))
}
