#!/usr/bin/env bash
# run.sh [what...] - scripts/batch.sh at scale, on this machine. Each WHAT is one of
#   plan     planning alone ('CheckOnly'): lists of 1,500 to 100,000 names (PLAN_SIZES)
#   rerun    a rerun with nothing to do over RERUN_COUNT outputs (100,000), on -j WORKERS
#   extract  a collection of 1,500 photographs of 0.1-4 MP (png, jpg, pgm; collection.py)
#            on -j WORKERS (15), interleaved with a process pool of OpenCV's SIFT on the
#            same files (opencv_pool.py), REPEATS (3) runs each, medians; both timed
#            from outside, start-up included
#   worker   one keybatch worker ('Threads' 1) against one OpenCV process on the first
#            WORKER_COUNT (150) of those photographs, REPEATS runs each, medians, and
#            where the worker's time goes (Octave's profiler): the cost of an image
#            apart from the contention of a loaded machine
# (default: plan, rerun and extract). KEYSIFT_ROOT names the checkout whose toolbox and scripts run
# (default: this one), KEYSIFT_MEXDIR its modules (default ROOT/build/mex), so that
# two versions can be set side by side; for 'extract', BEFORE_ROOT names another
# checkout (its scripts and toolbox, on the same modules) whose batch.sh runs in
# each repeat too, interleaved with the others. The machine may be shared: the load is printed
# before and after each part. Needs a build and Debian's python3-opencv.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=${KEYSIFT_ROOT:-$(cd "$here/../.." && pwd)}
mexdir=${KEYSIFT_MEXDIR:-$(cd "$here/../.." && pwd)/build/mex}
workers=${WORKERS:-15}
repeats=${REPEATS:-3}
tmp=$(mktemp -d "${TMPDIR:-/tmp}/keysift-batch-bench.XXXXXX")
trap 'rm -rf "$tmp"' EXIT
load() { echo "load average: $(cut -d ' ' -f 1-3 /proc/loadavg)"; }
now() { date +%s.%N; }
calc() { awk "BEGIN { printf \"%.2f\", $1 }"; }
median() { sort -g | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }
oct() { octave-cli --no-gui --norc --quiet --eval "addpath('$mexdir'); addpath('${2:-$root}/toolbox'); $1" 2>&1 \
          | { grep -v "ignoring const execution_exception" || true; }; }
# a command timed from outside, start-up included: its wall time and the CPU time
# (user and system) of all its processes, which a loaded machine inflates less
timed() {  # K COMMAND...: appends to wall[K] and cpu[K] (arrays of the caller)
  local k=$1 w u s
  shift
  /usr/bin/time -f '%e %U %S' -o "$tmp/time" "$@" >"$tmp/run.out" 2>&1 || { cat "$tmp/run.out"; exit 1; }
  read -r w u s <"$tmp/time"
  wall[k]="${wall[k]:-} $w"
  cpu[k]="${cpu[k]:-} $(calc "$u + $s")"
}
# the medians of wall[K] and cpu[K] for the labels of label[], per image of N
table() {  # N
  local k a c
  printf '%-34s %9s %9s %9s %9s  %s\n' how seconds images/s CPU-s CPU-ms/img "(medians of $repeats)"
  for k in "${!label[@]}"; do
    a=$(printf '%s\n' ${wall[k]} | median)
    c=$(printf '%s\n' ${cpu[k]} | median)
    printf '%-34s %9.2f %9.1f %9.1f %9.1f  %s\n' "${label[k]}" "$a" "$(calc "$1 / $a")" "$c" \
      "$(calc "1000 * $c / $1")" "wall:${wall[k]}"
  done
}
last() { local v=($1); echo "${v[-1]}"; }
collection() { [ -f "$tmp/c/list.txt" ] || /usr/bin/python3 "$here/collection.py" "$tmp/c" 1500; }
echo "batch bench: toolbox of $root, modules of $mexdir, $(nproc) cores"

plan() {
  echo "== planning alone ('CheckOnly'), $(load)"
  printf '%10s %10s\n' entries seconds
  for n in ${PLAN_SIZES:-1500 3000 6000 12000 25000 50000 100000}; do
    awk -v n="$n" 'BEGIN { for (i = 1; i <= n; i++) printf "img%08d.jpg\n", i }' >"$tmp/p$n.txt"
    oct "tic; keybatch('extract', '$tmp/p$n.txt', '$tmp/po', 'CheckOnly', true, 'Verbose', false); printf('%10d %10.2f\n', $n, toc);"
  done
  echo "   $(load)"
}

rerun() {
  local n=${RERUN_COUNT:-100000}
  echo "== a rerun with nothing to do over $n outputs, -j $workers, $(load)"
  mkdir -p "$tmp/r/img"
  oct "imwrite(uint8(255 * rand(64, 64)), '$tmp/r/img/a.png');" >/dev/null
  awk -v n="$n" 'BEGIN { for (i = 1; i <= n; i++) printf "img%07d.png\n", i }' >"$tmp/r/img/list.txt"
  printf 'a.png\n' >"$tmp/r/img/one.txt"
  KEYSIFT_MEXDIR="$mexdir" bash "$root/scripts/batch.sh" extract "$tmp/r/img/one.txt" "$tmp/r/one" -j 1 >/dev/null
  # every output a hard link of a copy of the one made (a copy per 50,000 links:
  # file systems bound the links of a file), as a rerun finds them
  /usr/bin/python3 -c "
import os, shutil, sys
src, out, n = sys.argv[1], sys.argv[2], int(sys.argv[3])
for i in range(1, n + 1):
    if i % 50000 == 1:
        first = '%s/img%07d.png.mat' % (out, i)
        shutil.copyfile(src, first)
    else:
        os.link(first, '%s/img%07d.png.mat' % (out, i))" "$tmp/r/one/a.png.mat" "$tmp/r/one" "$n"
  t0=$(now)
  KEYSIFT_MEXDIR="$mexdir" bash "$root/scripts/batch.sh" extract "$tmp/r/img/list.txt" "$tmp/r/one" -j "$workers" \
    >"$tmp/r/out" 2>&1 || true
  echo "  $(calc "$(now) - $t0") s: $(grep '^batch.sh' "$tmp/r/out" | tail -n 1)"
  echo "   $(load)"
  rm -rf "$tmp/r"
}

extract() {
  echo "== extraction of 1,500 photographs, -j $workers against a pool of $workers OpenCV SIFT processes, $(load)"
  collection
  local wall=() cpu=() label=("batch.sh -j $workers" "OpenCV SIFT, pool of $workers") feats="" k
  [ -z "${BEFORE_ROOT:-}" ] || label+=("batch.sh -j $workers, before")
  for ((r = 0; r < repeats; r++)); do
    if [ -n "${BEFORE_ROOT:-}" ]; then
      rm -rf "$tmp/out"
      timed 2 env KEYSIFT_MEXDIR="$mexdir" KEYSIFT_ROOT="$BEFORE_ROOT" bash "$BEFORE_ROOT/scripts/batch.sh" \
        extract "$tmp/c/list.txt" "$tmp/out" -j "$workers"
    fi
    rm -rf "$tmp/out"
    timed 0 env KEYSIFT_MEXDIR="$mexdir" bash "$root/scripts/batch.sh" extract "$tmp/c/list.txt" "$tmp/out" -j "$workers"
    tail -n 1 "$tmp/run.out" >"$tmp/ours.out"
    rm -rf "$tmp/cv"
    timed 1 /usr/bin/python3 "$here/opencv_pool.py" "$tmp/c/list.txt" "$tmp/cv" "$workers"
    feats=$(cut -d ' ' -f 2 "$tmp/run.out")
    echo "  run $r: wall / CPU seconds:$(for k in "${!label[@]}"; do printf ' %s / %s;' "$(last "${wall[k]}")" "$(last "${cpu[k]}")"; done) $(load)"
  done
  cat "$tmp/ours.out"
  echo "  (OpenCV's pool found $feats features)"
  table 1500
  rm -rf "$tmp/out" "$tmp/cv"
}

worker() {
  local n=${WORKER_COUNT:-150} wall=() cpu=() label=("keybatch, one worker" "OpenCV SIFT, one process")
  [ -z "${BEFORE_ROOT:-}" ] || label+=("keybatch, one worker, before")
  echo "== one keybatch worker against one OpenCV process, the first $n photographs, $(load)"
  collection
  head -n "$n" "$tmp/c/list.txt" >"$tmp/c/w.txt"
  one() {  # K ROOT: keybatch of ROOT in one process, one thread, timed as K
    rm -rf "$tmp/w"
    timed "$1" env OMP_NUM_THREADS=1 octave-cli --no-gui --norc --quiet --eval \
      "addpath('$mexdir'); addpath('$2/toolbox'); keybatch('extract', '$tmp/c/w.txt', '$tmp/w', 'Verbose', false, 'Threads', 1);"
  }
  for ((r = 0; r < repeats; r++)); do
    if [ -n "${BEFORE_ROOT:-}" ]; then one 2 "$BEFORE_ROOT"; fi
    one 0 "$root"
    rm -rf "$tmp/cv"
    timed 1 /usr/bin/python3 "$here/opencv_pool.py" "$tmp/c/w.txt" "$tmp/cv" 1
    echo "  run $r: wall / CPU seconds:$(for k in "${!label[@]}"; do printf ' %s / %s;' "$(last "${wall[k]}")" "$(last "${cpu[k]}")"; done) $(load)"
  done
  table "$n"
  rm -rf "$tmp/w"
  echo "  where a worker's time goes:"
  OMP_NUM_THREADS=1 oct "keyextract(zeros(32), 'Threads', 1); profile on; tic; keybatch('extract', '$tmp/c/w.txt', '$tmp/w', 'Verbose', false, 'Threads', 1); all = toc; profile off; T = profile('info').FunctionTable; own = @(names) sum([T(ismember({T.FunctionName}, names)).TotalTime]); parts = {'keyextract', {'keyextract'}; 'the decoder (imread)', {'__magick_read__', '__magick_ping__'}; 'saving the output', {'save'}; 'reading it back', {'load'}}; rest = all; for k = 1:rows(parts), t = own(parts{k, 2}); rest = rest - t; printf('    %-22s %6.1f %%\\n', parts{k, 1}, 100 * t / all); end; printf('    %-22s %6.1f %%\\n', 'the rest', 100 * rest / all);"
  echo "   $(load)"
}

for what in "${@:-plan rerun extract}"; do
  for w in $what; do "$w"; done
done
