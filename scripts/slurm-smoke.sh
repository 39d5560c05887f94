#!/usr/bin/env bash
# The README's Slurm recipe on a single-node Slurm started here, without
# systemd: munged, slurmctld and slurmd with their key, configuration, state
# and logs in a temporary folder. A job array converts a folder of clips with
# same-stem sources in nested folders (--shard, --skip-existing); one array
# task is cancelled (SIGTERM) in the middle of a conversion, and the same
# array is submitted again. Then every source must have exactly one output,
# in its mirrored folder, that decodes with the source's kinds of streams and
# length, and no hidden partial file may be left. Stops every daemon it
# started, also on failure. Runs as root (it installs slurm-wlm, munge, jq).
#   scripts/slurm-smoke.sh [BUILD_DIR]
set -euo pipefail
exec </dev/null
here=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "${1:-$here/build}" && pwd) || {
  echo "slurm smoke: FAIL: no build folder ${1:-$here/build}"
  exit 1
}
cli=$build/bin/tavrelle-cli
mkmedia=$build/bin/tavrelle-mkmedia
profile=xbox-h264-480
shards=3
started=$SECONDS

say() { echo "slurm smoke: $*"; }
die() {
  say "$*" >&2
  exit 1
}

work=
daemons=()    # "name pid", in the order started
submitted=()  # job ids
problems=()

print_logs() {
  local file
  [[ -n "$work" ]] || return 0
  for file in "$work"/jobs/*.out "$work"/logs/*; do
    [[ -s "$file" ]] || continue
    # A Slurm daemon's standard error repeats its log, once the log is open.
    [[ "$file" == *.stderr && -s "${file%.stderr}.log" ]] && continue
    echo "---- ${file#"$work"/}"
    tail -n 80 "$file"
  done
}

# Processes that still have their working folder or an open file in the
# temporary folder: the jobs' processes and slurmstepd.
processes_in_work() {
  local entry pid
  for entry in /proc/[0-9]*; do
    pid=${entry#/proc/}
    [[ $pid == "$$" || $pid == "$BASHPID" ]] && continue
    if [[ "$(readlink "$entry/cwd" 2>/dev/null)" == "$work"* ]] ||
      find "$entry/fd" -maxdepth 1 -lname "$work/*" 2>/dev/null | grep -q .; then
      echo "$pid"
    fi
  done
}

cleanup() {
  local status=$? name pid i tries left
  set +e
  trap - EXIT INT TERM
  if ((${#submitted[@]})); then
    scancel "${submitted[@]}" 2>/dev/null
    for ((i = 0; i < 40; i++)); do
      [[ -z "$(squeue -h -o %i 2>/dev/null)" ]] && break
      sleep 0.5
    done
  fi
  for ((i = ${#daemons[@]} - 1; i >= 0; i--)); do
    read -r name pid <<<"${daemons[i]}"
    kill -TERM "$pid" 2>/dev/null
    for ((tries = 40; tries > 0; tries--)); do
      kill -0 "$pid" 2>/dev/null || break
      sleep 0.25
    done
    if kill -0 "$pid" 2>/dev/null; then
      say "$name ($pid) did not stop on SIGTERM; killing it" >&2
      kill -KILL "$pid" 2>/dev/null
      status=1
    fi
    wait "$pid" 2>/dev/null
  done
  left=()
  [[ -z "$work" ]] || mapfile -t left < <(processes_in_work)
  if ((${#left[@]})); then
    say "processes left behind by the jobs, killed: ${left[*]}" >&2
    ps -o pid,ppid,args -p "$(IFS=,; echo "${left[*]}")" >&2
    kill -KILL "${left[@]}" 2>/dev/null
    status=1
  fi
  if ((status != 0)); then
    print_logs >&2
    [[ -z "$work" ]] || rm -rf "$work"
    echo "slurm smoke: FAIL ($((SECONDS - started)) s)"
    exit "$status"
  fi
  rm -rf "$work"
  echo "slurm smoke: PASS ($((SECONDS - started)) s)"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

[[ $(id -u) -eq 0 ]] || die "run as root (it starts munged, slurmctld and slurmd)"
[[ -x "$cli" && -x "$mkmedia" ]] || die "no tavrelle-cli or tavrelle-mkmedia in $build/bin"
source "$here/scripts/install-missing.sh"
install_missing slurm-wlm munge jq >&2

# munged wants the folders above its socket searchable by everyone, and
# none of them writable by others without the sticky bit.
work=$(mktemp -d "${TMPDIR:-/tmp}/tavrelle-slurm.XXXXXX")
chmod 755 "$work"
mkdir -m 711 "$work/munge"
mkdir -m 700 "$work/state" "$work/spool" "$work/logs"
mkdir "$work/jobs" "$work/config"
export SLURM_CONF=$work/slurm.conf
export XDG_CONFIG_HOME=$work/config # no presets of the user's: only the built-in profiles

start_daemon() {  # name command...
  local name=$1
  shift
  "$@" >"$work/logs/$name.stderr" 2>&1 &
  daemons+=("$name $!")
}

# wait_for SECONDS WHAT command...: polls the command every 0.25 s.
wait_for() {
  local seconds=$1 what=$2 i
  shift 2
  for ((i = 0; i < seconds * 4; i++)); do
    "$@" && return 0
    sleep 0.25
  done
  die "timed out after $seconds s waiting for $what"
}

port_free() { ! (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null; }

# ---- munge: a key of its own and a socket in the temporary folder.
mungekey --create --keyfile="$work/munge/munge.key" >/dev/null
chmod 600 "$work/munge/munge.key"
socket=$work/munge/munge.socket
start_daemon munged munged --foreground --force --socket="$socket" \
  --key-file="$work/munge/munge.key" --pid-file="$work/munge/munged.pid" \
  --seed-file="$work/munge/munged.seed" --log-file="$work/logs/munged.log"
munge_works() { munge --socket="$socket" --no-input 2>/dev/null | unmunge --socket="$socket" >/dev/null 2>&1; }
wait_for 15 "munged to answer on $socket" munge_works

# ---- Slurm: this host as the only node, with every processor it has.
node_line=$(slurmd -C | grep '^NodeName=') || die "slurmd -C did not describe this host"
node=${node_line#NodeName=}
node=${node%% *}
port=16817
until port_free "$port" && port_free $((port + 1)); do
  ((port += 2))
  ((port < 16900)) || die "no free pair of ports for slurmctld and slurmd from 16817 on"
done
cat >"$SLURM_CONF" <<EOF
ClusterName=tavrelle-smoke
SlurmctldHost=$node(127.0.0.1)
SlurmctldPort=$port
SlurmdPort=$((port + 1))
SlurmUser=root
SlurmdUser=root
AuthType=auth/munge
CredType=cred/munge
AuthInfo=socket=$socket
StateSaveLocation=$work/state
SlurmdSpoolDir=$work/spool
SlurmctldPidFile=$work/slurmctld.pid
SlurmdPidFile=$work/slurmd.pid
SlurmctldLogFile=$work/logs/slurmctld.log
SlurmdLogFile=$work/logs/slurmd.log
SlurmctldDebug=info
SlurmdDebug=info
MailProg=/bin/true
ProctrackType=proctrack/linuxproc
TaskPlugin=task/none
JobAcctGatherType=jobacct_gather/none
AccountingStorageType=accounting_storage/none
JobCompType=jobcomp/none
SelectType=select/cons_tres
SelectTypeParameters=CR_CPU
MpiDefault=none
ReturnToService=2
KillWait=10
MessageTimeout=10
SlurmctldTimeout=30
SlurmdTimeout=30
InactiveLimit=0
MinJobAge=600
$node_line NodeAddr=127.0.0.1 State=UNKNOWN
PartitionName=smoke Nodes=$node Default=YES MaxTime=INFINITE State=UP
EOF
start_daemon slurmctld slurmctld -D -f "$SLURM_CONF"
start_daemon slurmd slurmd -D -f "$SLURM_CONF" -N "$node"
node_idle() {
  local entry
  for entry in "${daemons[@]}"; do
    kill -0 "${entry#* }" 2>/dev/null || die "${entry% *} exited while starting"
  done
  [[ "$(sinfo -h -N -n "$node" -o %t 2>/dev/null)" == idle ]]
}
wait_for 30 "node $node to be idle in sinfo" node_idle
say "Slurm is up: $node_line, port $port"

# ---- Sources: same stems in one folder (their outputs need a counter),
# nested folders, an audio-only file. Same-stem sources differ in length,
# so that each output can be told to which source it belongs.
in=$work/in
out=$work/out
mkdir -p "$in/sub/deeper"
make_clip() {  # kind file seconds
  "$mkmedia" "$1" "$in/$2" --duration "$3" --size 320x240 >/dev/null
}
make_clip avi clip.avi 4
make_clip mp4 clip.mp4 6
make_clip mov travel.mov 5
make_clip mpeg-ps sub/sample.mpg 4
make_clip mkv sub/sample.mkv 6
make_clip ts sub/deeper/news.ts 5
make_clip wav sub/deeper/talk.wav 5
source_count=$(find "$in" -type f | wc -l)

# ---- The README's job array.
cat >"$work/convert.sbatch" <<EOF
#!/bin/bash
#SBATCH --job-name=tavrelle
#SBATCH --array=1-$shards
#SBATCH --cpus-per-task=1
exec "$cli" convert --profile $profile --skip-existing \\
    --shard "\${SLURM_ARRAY_TASK_ID}/\${SLURM_ARRAY_TASK_COUNT}" \\
    --out "$out" "$in"
EOF

submit() {  # run-name: prints the array's job id
  sbatch --parsable --chdir="$work/jobs" --output="$work/jobs/$1-%a.out" \
    "$work/convert.sbatch" | cut -d';' -f1
}
array_ended() {
  local queued
  queued=$(squeue -h -j "$1" -o %i) && [[ -z "$queued" ]]
}
# The state of each task of an array: "TASK STATE EXITCODE" lines.
task_states() {
  scontrol -o show job "$1" | sed -n \
    's/.*ArrayTaskId=\([0-9]*\) .*JobState=\([A-Z_]*\) .*ExitCode=\([0-9:]*\) .*/\1 \2 \3/p' | sort -n
}
problem() {
  problems+=("$*")
  say "problem: $*" >&2
}

# A task in the middle of a conversion: its log ends with "converting: FILE"
# and a hidden (partial) output exists. Prints "TASK FILE".
converting_task() {
  local log last
  find "$out" -type f -name '.*' 2>/dev/null | grep -q . || return 1
  for log in "$work"/jobs/first-*.out; do
    [[ -s "$log" ]] || continue
    last=$(tail -n 1 "$log")
    if [[ "$last" == "converting: "* ]]; then
      log=${log##*-}
      echo "${log%.out} ${last#converting: }"
      return 0
    fi
  done
  return 1
}

first=$(submit first)
submitted+=("$first")
say "submitted array $first (tasks 1-$shards)"
found_converting() { victim=$(converting_task); }
victim=
wait_for 90 "a task of array $first to be converting" found_converting
read -r victim_task victim_source <<<"$victim"
# A plain scancel, as when a job is cancelled or preempted: SIGTERM to every
# process of the task, SIGKILL after KillWait. (scancel --signal=TERM would
# leave out the batch script and the program it runs.)
scancel "${first}_${victim_task}"
say "cancelled task ${first}_${victim_task} while it converted $victim_source"
wait_for 120 "array $first to end" array_ended "$first"

while read -r task state code; do
  if ((task == victim_task)); then
    [[ "$state" == CANCELLED ]] || problem "task ${first}_$task ended $state ($code), not CANCELLED"
  elif [[ "$state" != COMPLETED || "$code" != 0:0 ]]; then
    problem "task ${first}_$task ended $state (exit $code)"
  fi
done < <(task_states "$first")
if grep -qxF "done: $victim_source" "$work/jobs/first-$victim_task.out"; then
  problem "the cancel came after $victim_source was done: no conversion was interrupted"
fi

second=$(submit again)
submitted+=("$second")
say "submitted the same array again: $second"
wait_for 120 "array $second to end" array_ended "$second"
while read -r task state code; do
  [[ "$state" == COMPLETED && "$code" == 0:0 ]] || problem "task ${second}_$task ended $state (exit $code)"
done < <(task_states "$second")

# ---- Exactly one output per source. A source and an output are described
# alike, "FOLDER|STEM|video BOOL|audio BOOL|SECONDS", the output by its folder
# below --out and its name's stem before " (PROFILE NAME[ [n]])"; the two
# lists must be the same.
IFS=$'\t' read -r name extension < <("$cli" profiles --json |
  jq -r --arg key "$profile" 'select(.Key == $key) | [.Name, .Extension] | @tsv')
[[ -n "$name" && -n "$extension" ]] || die "profile $profile not found in 'tavrelle-cli profiles --json'"

# Probing reads the first pictures and sounds; the libraries complain on
# standard error about a damaged file, such as one written by two processes.
describe() {  # root file stem
  local json
  if ! json=$("$cli" probe "$2" 2>"$work/probe.err"); then
    problem "${2#"$work"/} does not open: $json"
    return
  fi
  [[ -s "$work/probe.err" ]] &&
    problem "${2#"$work"/} is damaged; probing it gave: $(head -n 3 "$work/probe.err")"
  local folder
  folder=$(dirname "${2#"$1"/}")
  jq -r --arg where "$folder|$3" \
    '"\($where)|video \(.VideoStreamCount > 0)|audio \(.AudioStreamCount > 0)|" +
     (if .DurationUs > 0 then "\((.DurationUs / 1000000 + 0.5) | floor) s" else "no duration" end)' \
    <<<"$json"
}

expected=$work/expected
actual=$work/actual
: >"$expected"
: >"$actual"
while IFS= read -r -d '' file; do
  base=$(basename "$file")
  describe "$in" "$file" "${base%.*}" >>"$expected"
done < <(find "$in" -type f -print0)
while IFS= read -r -d '' file; do
  base=$(basename "$file")
  if [[ "$base" == .* ]]; then
    problem "a hidden file is left: ${file#"$work"/}"
  elif [[ "$base" =~ ^(.*)" ($name"( \[[0-9]+\])?")$extension"$ ]]; then
    describe "$out" "$file" "${BASH_REMATCH[1]}" >>"$actual"
  else
    problem "an output with an unexpected name: ${file#"$work"/}"
  fi
done < <(find "$out" -type f -print0 2>/dev/null)

if ! diff <(sort "$expected") <(sort "$actual") >"$work/difference"; then
  problem "the outputs do not match the sources one to one (< a source without its output, > an output too many):
$(cat "$work/difference")"
fi
say "$source_count sources, $(wc -l <"$actual") outputs:"
find "$out" -type f | sed "s|^$out/|  |" | sort

if ((${#problems[@]})); then
  say "${#problems[@]} problem(s); the job logs and the daemons' logs follow" >&2
  exit 1
fi
