#!/usr/bin/env bash
# batch.sh - features of many images, or matches of many pairs, with keybatch:
# N workers on this machine, or one task of a Slurm array job.
#
#   bash scripts/batch.sh extract LIST OUTDIR [-j N] [NAME VALUE]...
#   bash scripts/batch.sh match PAIRS FEATDIR OUTDIR [-j N] [NAME VALUE]...
#   bash scripts/batch.sh pairs LIST FEATDIR PAIRS [NAME VALUE]...
#   bash scripts/batch.sh colmap LIST FEATDIR MATCHDIR OUTDIR [NAME VALUE]...
#   sbatch --array=0-15 scripts/batch.sh extract LIST OUTDIR [NAME VALUE]...
#
# On one machine it first checks the call once (the list, the folders, every
# option, that OUTDIR can be written and holds no outputs of other options: a
# wrong one is named, and nothing starts) and plans the list once for the run,
# then starts N workers (default: the cores this process may use), which claim
# the entries one by one, the largest images first, so that all end together;
# one line shows the run's progress (done of total, images per second, time
# left; redrawn in place on a terminal, a line every 10 s otherwise) and the
# last line the counts and the time taken. Each keyextract call runs with the
# 'Threads' of the options or else
# cores / N threads when keyextract has 'Threads' (and OMP_NUM_THREADS and
# OPENBLAS_NUM_THREADS set to that for the host's own numerics). As an array task
# (SLURM_ARRAY_TASK_ID set) it is the one worker of shard SLURM_ARRAY_TASK_ID of
# SLURM_ARRAY_TASK_COUNT (or of --shards N, for resubmitting some tasks only),
# with SLURM_CPUS_PER_TASK threads unless the options give 'Threads'; a shard
# is keybatch's: the entries dealt out by their images' sizes, so that the
# shards hold about equal work, the same on every task. NAME VALUE
# pairs go to keybatch, which passes the ones that are not its own to keyextract:
# a value that reads as a number is one, true/false are logicals, {A, B} a cell
# and [A B] a row of numbers (their entries read by the same rules, quoted ones
# strings: MatchOptions "{'MaxDistance', 0.4}"), anything else a string. Rerunning the same command skips the outputs that exist, so a killed or
# failed run is resumed by running it again; runs into one OUTDIR at the same
# time do not undo each other. The counts printed at the end are this run's own.
# Exit status: 0 when every entry was done or already there, 1 when some entries
# failed (listed in OUTDIR/keybatch-MODE-shard-K-of-N.log), 2 when the call was
# refused (bad arguments or options: nothing started) or a worker did not finish
# (killed: run the same command again), 3 when lines of the logs could not be
# written (a full disk: the lines went to stderr). 'pairs' (keybatch's pairs file for
# 'match', chosen by keyimagepairs from the features) is one worker on all the
# cores, its 'Threads' unless the options give them; under Slurm a job of its
# own (sbatch without --array), on SLURM_CPUS_PER_TASK threads. 'colmap' (keycolmap:
# COLMAP's inputs in OUTDIR and, when colmap is installed, its importers and mapper)
# is one process; its exit status is 1 when the mapper made no model. The modules are taken from build/mex of
# the checkout this script belongs to (KEYSIFT_ROOT overrides; KEYSIFT_MEXDIR
# points at another build).
#
#SBATCH --job-name=keybatch
#SBATCH --cpus-per-task=4
#SBATCH --mem-per-cpu=2G
#SBATCH --time=12:00:00
#SBATCH --output=keybatch-%A_%a.out
set -uo pipefail

usage() {
  grep -m 5 '^#   ' "$1" | sed 's/^# */usage: /' >&2
  exit 2
}

# The checkout: beside this script, or, when Slurm runs a copy of it from its spool,
# where the job was submitted from.
find_root() {
  local here cmd
  here=$(cd "$(dirname "${BASH_SOURCE[0]}")" 2>/dev/null && pwd)
  if [ -n "${KEYSIFT_ROOT:-}" ]; then
    (cd "$KEYSIFT_ROOT" && pwd); return
  fi
  if [ -f "$here/../toolbox/keybatch.m" ]; then
    (cd "$here/.." && pwd); return
  fi
  if [ -n "${SLURM_JOB_ID:-}" ] && command -v scontrol >/dev/null; then
    cmd=$(scontrol show job "$SLURM_JOB_ID" 2>/dev/null | sed -n 's/^ *Command=//p' | head -n 1)
    cmd=${cmd%% *}
    case "$cmd" in /*) ;; *) cmd="${SLURM_SUBMIT_DIR:-.}/$cmd" ;; esac
    if [ -f "$(dirname "$cmd")/../toolbox/keybatch.m" ]; then
      (cd "$(dirname "$cmd")/.." && pwd); return
    fi
  fi
  if [ -n "${SLURM_SUBMIT_DIR:-}" ] && [ -f "$SLURM_SUBMIT_DIR/toolbox/keybatch.m" ]; then
    echo "$SLURM_SUBMIT_DIR"; return
  fi
  return 1
}

self="${BASH_SOURCE[0]}"
mode=${1:-}
case "$mode" in
  extract) npos=2 ;;
  match|pairs) npos=3 ;;
  colmap) npos=4 ;;
  *) usage "$self" ;;
esac
shift
[ $# -ge $npos ] || usage "$self"
positional=("${@:1:$npos}")
shift $npos
outdir=${positional[$((npos - 1))]}
logdir=$outdir
[ "$mode" != pairs ] || logdir=${positional[1]}   # pairs: the log is in FEATDIR

jobs=""
shards=""
options=()
while [ $# -gt 0 ]; do
  case "$1" in
    -j|--jobs) [ $# -ge 2 ] || usage "$self"; jobs=$2; shift 2 ;;
    --shards) [ $# -ge 2 ] || usage "$self"; shards=$2; shift 2 ;;
    *) [ $# -ge 2 ] || { echo "batch.sh: option $1 has no value" >&2; exit 2; }
       options+=("$1" "$2"); shift 2 ;;
  esac
done
for n in "$jobs" "$shards"; do
  if [ -n "$n" ] && ! [[ "$n" =~ ^[1-9][0-9]*$ ]]; then
    echo "batch.sh: -j and --shards take a positive whole number, not '$n'" >&2
    exit 2
  fi
done

if ! root=$(find_root); then
  echo "batch.sh: cannot find the keysift checkout (toolbox/keybatch.m); set KEYSIFT_ROOT" >&2
  exit 2
fi
mexdir=${KEYSIFT_MEXDIR:-$root/build/mex}
if [ ! -f "$mexdir/keypair.mex" ]; then
  echo "batch.sh: no built modules in $mexdir; build them first: bash $root/scripts/run.sh build" >&2
  exit 2
fi
command -v octave-cli >/dev/null || { echo "batch.sh: octave-cli is not installed" >&2; exit 2; }
cores=$(nproc 2>/dev/null || echo 1)
# inside a Slurm job, the CPUs it was given (nproc sees them all without task affinity)
[ -z "${SLURM_CPUS_PER_TASK:-}" ] || cores=$SLURM_CPUS_PER_TASK

# The user's 'Threads' and 'Progress' (any letter case), when the options give them.
user_threads="" user_progress=""
for ((i = 0; i < ${#options[@]}; i += 2)); do
  [ "${options[i],,}" = threads ] && user_threads=${options[i + 1]}
  [ "${options[i],,}" = progress ] && user_progress=${options[i + 1]}
done
# THREADS for OpenMP and the host's BLAS: the user's value when it is a whole
# number, else the share of the cores; keyextract gets the computed share only
# when the user gave none (the user's value reaches it through the options).
share_threads() {  # SHARE: prints "KEYEXTRACT_THREADS OMP_THREADS"
  if [ -z "$user_threads" ]; then
    echo "$1 $1"
  elif [[ "$user_threads" =~ ^[1-9][0-9]*$ ]]; then
    echo "- $user_threads"
  else
    echo "- $1"
  fi
}

# One worker: keybatch on shard K of N, keyextract with THREADS threads ('-': as
# the options say), OpenMP and the host's BLAS with OMP, its counts to REPORT.
worker() {  # K N THREADS OMP REPORT
  local t=$3
  [ "$t" != - ] || t=""
  OMP_NUM_THREADS=$4 OPENBLAS_NUM_THREADS=$4 exec octave-cli --no-gui --norc --quiet --no-history "$root/scripts/batch_main.m" "$mexdir" "$root/toolbox" \
    "$1" "$2" "$t" "$5" "$mode" "${positional[@]}" "${options[@]}" \
    2> >(grep --line-buffered -v "ignoring const execution_exception" >&2)
}

if [ "$mode" = colmap ]; then   # one process, its own figures; COLMAP takes the cores
  read -r threads omp <<<"$(share_threads "$cores")"
  worker 0 1 "" "$omp" ""
  exit $?
fi

if [ -n "${SLURM_ARRAY_TASK_ID:-}" ]; then
  if [ "$mode" = pairs ]; then
    echo "batch.sh: pairs is one task, not an array: submit it without --array" >&2
    exit 2
  fi
  n=${shards:-${SLURM_ARRAY_TASK_COUNT:-1}}
  k=$SLURM_ARRAY_TASK_ID
  if [ "$k" -ge "$n" ]; then
    echo "batch.sh: array task $k is not below the shard count $n: number the tasks from 0" \
         "(--array=0-$((n - 1))) or give --shards" >&2
    exit 2
  fi
  read -r threads omp <<<"$(share_threads "$cores")"
  echo "batch.sh: Slurm job ${SLURM_ARRAY_JOB_ID:-?} task $k: shard $k of $n, ${user_threads:-$threads} thread(s)," \
       "on $(hostname), keysift from $root"
  worker "$k" "$n" "$threads" "$omp" ""
  exit $?
fi

n=${jobs:-$cores}
[ "$mode" != pairs ] || n=1   # one pairing of the whole list
share=$((cores / n))
[ "$share" -ge 1 ] || share=1
read -r threads omp <<<"$(share_threads "$share")"
# The run folders of runs that ended without removing theirs (killed with SIGKILL):
# each names its owner, a process id and its start time.
start_of() { [ -r "/proc/$1/stat" ] && sed 's/.*) //' "/proc/$1/stat" | cut -d ' ' -f 20; }
for d in "${TMPDIR:-/tmp}"/keybatch-run.*; do
  [ -f "$d/owner" ] && [ -O "$d" ] || continue
  read -r opid ostart <"$d/owner" || continue
  [ "$(start_of "$opid")" = "$ostart" ] || rm -rf "$d"
done
# this run's plan, queue and reports, apart from any other run's
rundir=$(mktemp -d "${TMPDIR:-/tmp}/keybatch-run.XXXXXX") || { echo "batch.sh: cannot make a temporary folder" >&2; exit 2; }
echo "$$ $(start_of $$)" >"$rundir/owner"
pids=()
monitor=""
trap 'rm -rf "$rundir"' EXIT
# stopped: the workers first, and only once they have ended, the run folder
trap '[ -z "$monitor" ] || kill "$monitor" 2>/dev/null; kill "${pids[@]}" 2>/dev/null; wait; exit 2' INT TERM
runopts=()
[ "$mode" = pairs ] || runopts=(RunFolder "$rundir")

# The call, checked once, and the list planned once for every worker: a wrong
# option is said once and nothing starts.
now() { date +%s.%N; }
t0=$(now)
if ! (options+=("${runopts[@]}"); worker check "$n" "$threads" 1 "$rundir/check-report") \
     >"$rundir/check.out" 2>&1; then
  cat "$rundir/check.out" >&2
  echo "batch.sh: the call was refused (see above); no worker was started" >&2
  exit 2
fi
total=$(sed -n 's/.* total \([0-9]*\).*/\1/p' "$rundir/check-report")
unit=images
[ "$mode" != match ] || unit=pairs
echo "batch.sh: $mode: ${total:-?} entries, checked and planned in $(awk "BEGIN { printf \"%.1f\", $(now) - $t0 }") s;" \
     "$n worker(s)"

# The run's progress line, from the letters the workers append for each entry
# (d done, s skipped, f failed): redrawn in place each second on a terminal,
# else a line at the start and every 'Progress' seconds (10).
progress() {  # TOTAL START RUN_PID
  local tty="" every=10 last=-1000 d s f seen t rate eta line
  [[ "$user_progress" =~ ^[0-9]+(\.[0-9]*)?$ ]] && every=$user_progress
  if [ -t 1 ]; then tty=1; every=1; fi
  while kill -0 "$3" 2>/dev/null; do   # (ends with the run, even one killed with SIGKILL)
    t=$(awk "BEGIN { printf \"%.1f\", $(now) - $2 }")
    if ! awk "BEGIN { exit !($t - $last >= $every) }"; then sleep 1; continue; fi
    last=$t
    read -r d s f < <(cat "$rundir"/progress-* 2>/dev/null | awk -v RS='' \
      '{ print gsub(/d/, "&"), gsub(/s/, "&"), gsub(/f/, "&") } END { if (NR == 0) print 0, 0, 0 }')
    seen=$((d + s + f))
    read -r rate eta < <(awk -v w=$((d + f)) -v seen=$seen -v n="$1" -v t="$t" 'BEGIN {
      left = n - seen; r = seen / (t > 0 ? t : 1);
      if (seen == 0) eta = "unknown"; else { e = int(left / r + 0.5);
        eta = e < 60 ? e " s" : (e < 3600 ? int(e / 60) " min " sprintf("%02d", e % 60) " s" : int(e / 3600) " h " sprintf("%02d", int(e % 3600 / 60)) " min") }
      printf "%.2f %s\n", w / (t > 0 ? t : 1), eta }')
    line="keybatch $mode: $seen of $1 entries (done $d, skipped $s, failed $f), $rate $unit/s, about $eta left"
    if [ -n "$tty" ]; then printf '\r%s\033[K' "$line"; else echo "$line"; fi
    sleep 1
  done
}
t1=$(now)
if [ "$mode" != pairs ]; then
  progress "${total:-0}" "$t1" $$ &
  monitor=$!
fi
for ((k = 0; k < n; k++)); do
  (options+=("${runopts[@]}"); worker "$k" "$n" "$threads" "$omp" "$rundir/report-$k") &
  pids+=($!)
done
rcs=()
for pid in "${pids[@]}"; do
  wait "$pid"
  rcs+=($?)
done
if [ -n "$monitor" ]; then
  kill "$monitor" 2>/dev/null
  wait "$monitor" 2>/dev/null
  monitor=""
  [ ! -t 1 ] || printf '\r\033[K'
fi

# The counts of this run, from the reports of its own workers; a worker without
# a report (killed, or stopped by an error above) did not finish.
done=0 skipped=0 failed=0 missing=0 lost=0
for ((k = 0; k < n; k++)); do
  line=$(cat "$rundir/report-$k" 2>/dev/null)
  if [ "${rcs[k]}" -le 1 ] || [ "${rcs[k]}" -eq 3 ] \
     && [[ "$line" =~ ^done\ ([0-9]+)\ skipped\ ([0-9]+)\ failed\ ([0-9]+)\ total\ [0-9]+\ lost\ ([0-9]+) ]]; then
    done=$((done + BASH_REMATCH[1])); skipped=$((skipped + BASH_REMATCH[2]))
    failed=$((failed + BASH_REMATCH[3])); lost=$((lost + BASH_REMATCH[4]))
  else
    missing=$((missing + 1))
  fi
done
elapsed=$(awk "BEGIN { printf \"%.1f\", $(now) - $t1 }")
counts="done $done, skipped $skipped, failed $failed of $((done + skipped + failed)) entries in $elapsed s"
if [ "$failed" -gt 0 ]; then
  echo "batch.sh: $mode, $n worker(s): $counts" \
       "(listed in $logdir/keybatch-$mode-shard-*-of-$n.log)"
  status=1
else
  echo "batch.sh: $mode, $n worker(s): $counts"
  status=0
fi
if [ "$lost" -gt 0 ]; then
  echo "batch.sh: $lost line(s) could not be written to the logs in $logdir (is the disk full?);" \
       "they went to stderr above" >&2
  status=3
fi
if [ "$missing" -gt 0 ]; then
  echo "batch.sh: $missing of $n worker(s) did not finish (their counts are not above);" \
       "run the same command again to resume" >&2
  status=2
fi
exit "$status"
