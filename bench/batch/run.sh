#!/usr/bin/env bash
# run.sh [what...] - scripts/batch.sh at scale, on this machine. Each WHAT is one of
#   plan     planning alone ('CheckOnly'): lists of 1,500 to 100,000 names (PLAN_SIZES)
#   rerun    a rerun with nothing to do over RERUN_COUNT outputs (100,000), on -j WORKERS
#   extract  a collection of 1,500 photographs of 0.1-4 MP (png, jpg, pgm; collection.py)
#            on -j WORKERS (15), interleaved with a process pool of OpenCV's SIFT on the
#            same files (opencv_pool.py), REPEATS (3) runs each, medians
# (default: all three). KEYSIFT_ROOT names the checkout whose toolbox and scripts run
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
oct() { octave-cli --no-gui --norc --quiet --eval "addpath('$mexdir'); addpath('$root/toolbox'); $1" 2>&1 \
          | { grep -v "ignoring const execution_exception" || true; }; }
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
  /usr/bin/python3 "$here/collection.py" "$tmp/c" 1500
  local ours=() theirs=() before=() feats=""
  for ((r = 0; r < repeats; r++)); do
    if [ -n "${BEFORE_ROOT:-}" ]; then
      rm -rf "$tmp/out"
      t0=$(now)
      KEYSIFT_MEXDIR="$mexdir" KEYSIFT_ROOT="$BEFORE_ROOT" bash "$BEFORE_ROOT/scripts/batch.sh" extract \
        "$tmp/c/list.txt" "$tmp/out" -j "$workers" >"$tmp/before.out" 2>&1 || { cat "$tmp/before.out"; exit 1; }
      before+=("$(calc "$(now) - $t0")")
      echo "  run $r: batch.sh of $BEFORE_ROOT ${before[-1]} s, $(load)"
    fi
    rm -rf "$tmp/out"
    t0=$(now)
    KEYSIFT_MEXDIR="$mexdir" bash "$root/scripts/batch.sh" extract "$tmp/c/list.txt" "$tmp/out" -j "$workers" \
      >"$tmp/ours.out" 2>&1 || { cat "$tmp/ours.out"; exit 1; }
    ours+=("$(calc "$(now) - $t0")")
    rm -rf "$tmp/cv"
    read -r t feats < <(/usr/bin/python3 "$here/opencv_pool.py" "$tmp/c/list.txt" "$tmp/cv" "$workers")
    theirs+=("$t")
    echo "  run $r: batch.sh ${ours[-1]} s, OpenCV pool $t s ($feats features), $(load)"
  done
  tail -n 1 "$tmp/ours.out"
  local a b
  a=$(printf '%s\n' "${ours[@]}" | median)
  b=$(printf '%s\n' "${theirs[@]}" | median)
  printf '%-34s %9s %9s  %s\n' how seconds images/s "(median of $repeats; all runs)"
  printf '%-34s %9.2f %9.1f  %s\n' "batch.sh -j $workers" "$a" "$(calc "1500 / $a")" "${ours[*]}"
  printf '%-34s %9.2f %9.1f  %s\n' "OpenCV SIFT, pool of $workers" "$b" "$(calc "1500 / $b")" "${theirs[*]}"
  if [ ${#before[@]} -gt 0 ]; then
    b=$(printf '%s\n' "${before[@]}" | median)
    printf '%-34s %9.2f %9.1f  %s\n' "batch.sh -j $workers, before" "$b" "$(calc "1500 / $b")" "${before[*]}"
  fi
  rm -rf "$tmp/c" "$tmp/out" "$tmp/cv"
}

for what in "${@:-plan rerun extract}"; do
  for w in $what; do "$w"; done
done
