#!/usr/bin/env bash
# batch_test.sh MEXDIR - scripts/batch.sh on this machine: N workers, options from
# the command line, exit statuses, names a shell would read, a run killed with
# SIGKILL and resumed, and match; every output equal to keybatch's in one process.
# Then two runs into one folder at once, names that are bytes, duplicates and
# collisions, bad options, 'Threads', quoted pairs, and a full disk (a small tmpfs
# mounted and unmounted here; skipped, with a line saying so, where mounting is
# not allowed).
set -uo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
mexdir=${1:-$root/build/mex}
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
fail() { echo "batch_test: FAILED: $*"; exit 1; }
octave() {  # SCRIPT ARGS...: an Octave script from standard input, with ARGS in argv
  cat >"$tmp/script.m"
  octave-cli --no-gui --norc --quiet --no-history "$tmp/script.m" "$mexdir" "$root/toolbox" "$@" \
    2> >(grep -v "ignoring const execution_exception" >&2)
}
batch() { KEYSIFT_MEXDIR="$mexdir" bash "$root/scripts/batch.sh" "$@"; }

# 24 images, some with names a shell would read, in a folder with such a name.
img="$tmp/pho tos; \$x 'q'"
mkdir -p "$img"
octave "$root/tests" "$img" "$img/list.txt" <<'EOF' || fail "could not make the images"
args = argv(); addpath(args{3});
n = batch_images(args{4}, 24);
fid = fopen(args{5}, 'w'); fprintf(fid, '%s\n', n{:}); fclose(fid);
EOF

# The reference: keybatch in one process, same options.
octave "$img/list.txt" "$tmp/ref" <<'EOF' || fail "keybatch in one process failed"
args = argv(); addpath(args{2}); addpath(args{1});
S = keybatch('extract', args{3}, args{4}, 'PeakThreshold', 0.01, 'FirstOctave', -1, 'Verbose', false);
exit(S.failed ~= 0 || S.done ~= 24);
EOF

same() {  # OUTDIR REFDIR COUNT: the same .mat files, with the same contents
  octave "$1" "$2" "$3" <<'EOF'
args = argv(); out = args{3}; ref = args{4};
names = strsplit(strtrim(fileread(fullfile(ref, '..', 'names.txt'))), "\n");
assert(numel(names) == str2double(args{5}));
for k = 1:numel(names)
  A = load(fullfile(out, names{k})); B = load(fullfile(ref, names{k}));
  assert(isequal(A.frames, B.frames) && isequal(A.descrs, B.descrs), names{k});
  assert(isequal(rmfield(A.info, {'time', 'memory'}), rmfield(B.info, {'time', 'memory'})), names{k});
end
EOF
}
(cd "$tmp/ref" && find . -name '*.mat' | sed 's|^\./||' | sort) >"$tmp/names.txt"
count() { find "$1" -name '*.mat' ! -name '.*' | wc -l; }

# 1. Three workers, options with numbers, exit 0; a rerun skips everything.
out="$tmp/out 1"
batch extract "$img/list.txt" "$out" -j 3 PeakThreshold 0.01 FirstOctave -1 Progress 0 >"$tmp/log1" 2>&1 \
  || fail "batch.sh -j 3 did not exit 0: $(cat "$tmp/log1")"
grep -q "^batch.sh: extract, 3 worker(s): done 24, skipped 0, failed 0 of 24 entries in [0-9.]* s$" "$tmp/log1" || fail "summary: $(tail -n 1 "$tmp/log1")"
# one progress line for the run (not one a worker), from its start
grep -q "^keybatch extract: 0 of 24 entries (done 0, skipped 0, failed 0), 0.00 images/s, about unknown left$" "$tmp/log1" \
  || fail "no progress line at the start: $(cat "$tmp/log1")"
! grep -q "shard" "$tmp/log1" || fail "a worker printed lines of its own: $(cat "$tmp/log1")"
[ "$(ls "$out"/keybatch-extract-shard-*-of-3.log | wc -l)" -eq 3 ] || fail "not three shard logs"
same "$out" "$tmp/ref" 24 || fail "the outputs of three workers differ from one process's"
batch extract "$img/list.txt" "$out" -j 3 PeakThreshold 0.01 FirstOctave -1 >"$tmp/log1b" 2>&1 || fail "rerun"
grep -q "done 0, skipped 24, failed 0" "$tmp/log1b" || fail "the rerun did not skip all: $(tail -n 1 "$tmp/log1b")"

# 2. Killed with SIGKILL (workers and all) while it runs, then run again.
out="$tmp/out 2"
mkdir -p "$tmp/runs"   # (the run folders of these two runs, apart from any other's)
setsid bash -c 'TMPDIR="$5" KEYSIFT_MEXDIR="$1" exec bash "$2" extract "$3" "$4" -j 2 PeakThreshold 0.01 FirstOctave -1' \
  _ "$mexdir" "$root/scripts/batch.sh" "$img/list.txt" "$out" "$tmp/runs" >/dev/null 2>&1 &
group=$!
for ((t = 0; t < 1200; t++)); do
  [ -d "$out" ] && [ "$(count "$out")" -ge 3 ] && break
  sleep 0.05
done
kill -KILL -- "-$group" 2>/dev/null
wait "$group" 2>/dev/null
# until the killed workers have ended (a loaded machine takes its time): the
# temporaries of a writer that still runs are rightly kept
for ((t = 0; t < 200; t++)); do
  ps -o stat= -g "$group" 2>/dev/null | grep -qv '^Z' || break
  sleep 0.05
done
n=$(count "$out")
[ "$n" -ge 3 ] && [ "$n" -lt 24 ] || fail "the kill came at $n of 24 outputs"
[ -n "$(ls "$tmp/runs")" ] || fail "the killed run left no run folder: the test shows nothing"
TMPDIR="$tmp/runs" batch extract "$img/list.txt" "$out" -j 4 PeakThreshold 0.01 FirstOctave -1 >"$tmp/log2" 2>&1 \
  || fail "the run after the kill did not exit 0: $(cat "$tmp/log2")"
[ -z "$(ls "$tmp/runs")" ] || fail "the killed run's folder is left after the next run: $(ls "$tmp/runs")"
grep -q "done $((24 - n)), skipped $n, failed 0" "$tmp/log2" || fail "after the kill: $(tail -n 1 "$tmp/log2")"
same "$out" "$tmp/ref" 24 || fail "the outputs after the kill differ from one process's"
[ -z "$(find "$out" -name '.*.tmp-*')" ] || fail "temporary files left after the rerun: $(find "$out" -name '.*.tmp-*')"
echo "batch_test: killed at $n of 24 outputs, resumed: $(tail -n 1 "$tmp/log2")"

# 3. Bad files: exit 1, the reasons in the logs; bad options: exit 2, no summary.
cp "$img/img001.png" "$tmp/ok.png"
: >"$tmp/zero.png"
printf 'ok.png\nzero.png\nnone.png\n' >"$tmp/bad.txt"
batch extract "$tmp/bad.txt" "$tmp/out3" -j 2 >"$tmp/log3" 2>&1
[ $? -eq 1 ] || fail "bad files did not give exit status 1"
grep -q "done 1, skipped 0, failed 2" "$tmp/log3" || fail "bad files: $(tail -n 1 "$tmp/log3")"
grep -qh $'^failed\tzero.png\tempty file (0 bytes)$' "$tmp"/out3/*.log || fail "no reason for zero.png"
grep -qh $'^failed\tnone.png\tfile not found$' "$tmp"/out3/*.log || fail "no reason for none.png"
batch extract "$tmp/bad.txt" "$tmp/out3" -j 2 Levels 0 >"$tmp/log4" 2>&1
[ $? -eq 2 ] || fail "a bad option did not give exit status 2"
grep -q "keyextract: 'Levels' must be a positive integer" "$tmp/log4" || fail "bad option: $(cat "$tmp/log4")"
batch extract "$tmp/bad.txt" >/dev/null 2>&1
[ $? -eq 2 ] || fail "a missing OUTDIR did not give exit status 2"
batch extract "$tmp/bad.txt" "$tmp/out3" -j 0 >/dev/null 2>&1
[ $? -eq 2 ] || fail "-j 0 did not give exit status 2"

# An array task's shard from Slurm's variables (as sbatch sets them), or --shards.
SLURM_ARRAY_TASK_ID=1 SLURM_ARRAY_TASK_COUNT=2 SLURM_CPUS_PER_TASK=1 \
  batch extract "$tmp/bad.txt" "$tmp/out4" >"$tmp/log6" 2>&1
[ $? -eq 1 ] || fail "array task 1 of 2 did not exit 1"
grep -q "shard 1 of 2, 1 thread(s)" "$tmp/log6" || fail "array task: $(cat "$tmp/log6")"
# (shards hold equal work: ok.png alone in shard 0, the two files of no bytes in 1)
grep -q "done 0, skipped 0, failed 2 of 2 entries" "$tmp/out4/keybatch-extract-shard-1-of-2.log" \
  || fail "array task 1 of 2 did not take the two empty entries"
SLURM_ARRAY_TASK_ID=2 SLURM_ARRAY_TASK_COUNT=1 batch extract "$tmp/bad.txt" "$tmp/out4" --shards 3 >/dev/null 2>&1
[ -f "$tmp/out4/keybatch-extract-shard-2-of-3.log" ] || fail "--shards 3 did not make task 2 shard 2 of 3"
SLURM_ARRAY_TASK_ID=2 SLURM_ARRAY_TASK_COUNT=2 batch extract "$tmp/bad.txt" "$tmp/out4" >"$tmp/log7" 2>&1
[ $? -eq 2 ] && grep -q "array task 2 is not below the shard count 2" "$tmp/log7" || fail "task 2 of 2: $(cat "$tmp/log7")"

# 4. Match through the shell: pairs of the first run's features; a logical and a
# cell from the command line (MatchOptions' Ratio comes after keybatch's own).
printf '%s\t%s\n' "img001.png" "img003.png" "img007's.png" "img014;x.png" >"$img/pairs.txt"
batch match "$img/pairs.txt" "$tmp/out 1" "$tmp/matches" -j 2 Ratio 0.9 Unique false \
  MatchOptions "{'Ratio', 0.7}" >"$tmp/log5" 2>&1 \
  || fail "match did not exit 0: $(cat "$tmp/log5")"
octave "$tmp/out 1" "$tmp/matches" <<'EOF' || fail "the matches differ from keypair's"
args = argv(); addpath(args{2}); addpath(args{1}); f = args{3}; m = args{4};
A = load(fullfile(f, "img007's.png.mat")); B = load(fullfile(f, 'img014;x.png.mat'));
R = load(fullfile(m, "img007's.png", 'img014;x.png.mat'));
if exist('keymatch')
  M = keymatch(A.descrs, B.descrs, 'Ratio', 0.7);
else
  M = keypair(A.descrs, B.descrs, 1 / 0.7 ^ 2);
end
assert(isequal(R.matches, M));
EOF

# 5. scipy.io.loadmat reads the outputs (Debian's python3-scipy).
if bash "$root/tests/apt_install.sh" python3-scipy && /usr/bin/python3 -c 'import scipy.io' 2>/dev/null; then
  /usr/bin/python3 - "$tmp/out 1" "$tmp/matches" <<'EOF' || fail "scipy.io.loadmat cannot read the outputs"
import sys, scipy.io
f = scipy.io.loadmat(sys.argv[1] + "/img014;x.png.mat")
assert f["frames"].shape[0] == 4 and f["frames"].dtype == "float64"
assert f["descrs"].shape == (128, f["frames"].shape[1]) and f["descrs"].dtype == "uint8"
assert int(f["info"]["frames"][0, 0][0, 0]) == f["frames"].shape[1]
m = scipy.io.loadmat(sys.argv[2] + "/img007's.png/img014;x.png.mat")
assert m["matches"].shape[0] == 2 and str(m["image2"][0]) == "img014;x.png"
print("batch_test: scipy.io.loadmat reads features (%d frames) and matches (%d)"
      % (f["frames"].shape[1], m["matches"].shape[1]))
EOF
else
  echo "batch_test: python3-scipy cannot be installed here; the scipy.io.loadmat check is skipped"
fi
# 6. Two runs into one folder, the second started while the first writes: neither
#    undoes the other's work, each prints its own counts, exit 0.
out="$tmp/out 6"
batch extract "$img/list.txt" "$out" -j 2 PeakThreshold 0.01 FirstOctave -1 >"$tmp/log6a" 2>&1 &
first=$!
for ((t = 0; t < 1200; t++)); do
  [ -d "$out" ] && [ "$(count "$out")" -ge 1 ] && break
  sleep 0.05
done
batch extract "$img/list.txt" "$out" -j 2 PeakThreshold 0.01 FirstOctave -1 >"$tmp/log6b" 2>&1 \
  || fail "the second run did not exit 0: $(cat "$tmp/log6b")"
wait "$first" || fail "the first run did not exit 0: $(cat "$tmp/log6a")"
for r in a b; do
  line=$(grep "^batch.sh: extract, 2 worker(s): " "$tmp/log6$r")
  [[ "$line" =~ done\ ([0-9]+),\ skipped\ ([0-9]+),\ failed\ 0\ of\ 24\ entries\ in\ [0-9.]+\ s$ ]] \
    && [ $((BASH_REMATCH[1] + BASH_REMATCH[2])) -eq 24 ] || fail "run $r's counts: $(cat "$tmp/log6$r")"
done
! grep -h "^failed" "$out"/*.log || fail "a run failed entries of the other"
same "$out" "$tmp/ref" 24 || fail "the outputs of two runs at once differ from one process's"
[ -z "$(find "$out" -name '.*.tmp-*')" ] || fail "temporary files left by two runs: $(find "$out" -name '.*.tmp-*')"
echo "batch_test: two runs at once: $(grep -h '^batch.sh: extract' "$tmp/log6a" "$tmp/log6b" | tr '\n' ';')"

# 7. Names: one image under three spellings in three shards is made once; a name
#    outside the list's folder whose output would be another's fails; a name that
#    is not UTF-8, one with a blank at its end, one like a temporary; a NUL byte.
#    A misspelt option is said once and nothing starts; the user's 'Threads' holds.
L="$tmp/names/L"
parent=${L%/L}
mkdir -p "$L/${parent#/}"
cp "$img/img001.png" "$L/a.png"
cp "$img/img002.png" "$parent/outside.png"
cp "$img/img003.png" "$L/${parent#/}/outside.png"
cp "$img/img004.png" "$L/caf"$'\xe9'".png"
cp "$img/img005.png" "$L/trail-space.png "
cp "$img/img006.png" "$L/.a.png.mat.tmp-1-2"
printf '%s\n' a.png ./a.png x/../a.png ../outside.png "${parent#/}/outside.png" "caf"$'\xe9'".png" \
  "trail-space.png " ".a.png.mat.tmp-1-2" >"$L/list.txt"
printf 'a\0b.png\n' >>"$L/list.txt"
batch extract "$L/list.txt" "$tmp/out7" -j 3 PeakTreshold 0.01 >"$tmp/log7a" 2>&1
[ $? -eq 2 ] || fail "a misspelt option did not give exit status 2: $(cat "$tmp/log7a")"
[ "$(grep -c "unknown option 'PeakTreshold'" "$tmp/log7a")" -eq 1 ] || fail "the misspelt option, not said once: $(cat "$tmp/log7a")"
! grep -q "did not finish\|run the same command again" "$tmp/log7a" || fail "wrong advice for a bad option: $(cat "$tmp/log7a")"
[ ! -e "$tmp/out7/keybatch-extract-shard-0-of-3.log" ] || fail "a worker started despite the bad option"
batch extract "$L/list.txt" "$tmp/out7" -j 3 Threads 2 >"$tmp/log7b" 2>&1
[ $? -eq 1 ] || fail "names: exit status not 1: $(cat "$tmp/log7b")"
grep -q "^batch.sh: extract, 3 worker(s): done 5, skipped 2, failed 2 " "$tmp/log7b" || fail "names: $(cat "$tmp/log7b")"
! grep -q "did not finish" "$tmp/log7b" || fail "names: a worker did not finish: $(cat "$tmp/log7b")"
logs=$(cat "$tmp"/out7/keybatch-extract-shard-*-of-3.log)
grep -q $'^failed\t'"${parent#/}/outside.png"$'\tits output .* is that of entry 4 (../outside.png), which names another file' <<<"$logs" \
  || fail "no collision in the logs: $logs"
grep -q $'^failed\ta\\\\x00b.png\tthe name holds a NUL byte' <<<"$logs" || fail "no NUL in the logs: $logs"
[ "$(grep -c $'^failed\t' <<<"$logs")" -eq 2 ] || fail "other failures: $logs"
[ "$(grep -c "options: .* Threads 2$" <<<"$logs")" -eq 3 ] || fail "the workers did not run with Threads 2: $logs"
for f in a.png "${parent#/}/outside.png" "caf"$'\xe9'".png" "trail-space.png " ".a.png.mat.tmp-1-2"; do
  [ -s "$tmp/out7/$f.mat" ] || fail "no output for '$f'"
done
batch extract "$L/list.txt" "$tmp/out7" -j 3 Threads 2 >"$tmp/log7c" 2>&1
grep -q "done 0, skipped 7, failed 2 " "$tmp/log7c" || fail "names, rerun: $(cat "$tmp/log7c")"
[ -s "$tmp/out7/.a.png.mat.tmp-1-2.mat" ] || fail "the output of an image named like a temporary was deleted"

# 8. Pairs through the shell: quoted names beside a tab read whole, an unclosed
#    quote refused; a failing pair logs three fields.
printf '"%s"\t"%s"\n' img001.png img003.png >"$img/pairs2.txt"
printf '%s "%s\n' img008.png img009.png >>"$img/pairs2.txt"
printf '%s\t%s\n' img008.png none.png >>"$img/pairs2.txt"
batch match "$img/pairs2.txt" "$tmp/out 1" "$tmp/matches2" -j 2 >"$tmp/log8" 2>&1
[ $? -eq 1 ] || fail "pairs: exit status not 1: $(cat "$tmp/log8")"
grep -q "done 1, skipped 0, failed 2 " "$tmp/log8" || fail "pairs: $(cat "$tmp/log8")"
[ -s "$tmp/matches2/img001.png/img003.png.mat" ] || fail "the quoted pair has no output"
logs=$(cat "$tmp"/matches2/keybatch-match-shard-*-of-2.log)
grep -q $'^failed\timg008.png "img009.png\ta double quote that opens a name is not closed$' <<<"$logs" || fail "no reason for the unclosed quote: $logs"
grep -q $'^failed\timg008.png\\\\tnone.png\tno features for none.png' <<<"$logs" || fail "the failing pair does not log three fields: $logs"

# 9. A full disk (a small tmpfs): no output that does not load, the entries that
#    could not be written fail with the reason; on a larger disk the same command
#    makes them and keeps the rest.
disk="$tmp/disk"
mkdir -p "$disk"
if mount -t tmpfs -o size=600k keysift-test "$disk" 2>"$tmp/mount.err"; then
  trap 'umount "$disk" 2>/dev/null; rm -rf "$tmp"' EXIT
  batch extract "$img/list.txt" "$disk/out" -j 1 PeakThreshold 0.01 FirstOctave -1 >"$tmp/log9" 2>&1
  rc=$?
  # (the counts of batch.sh's summary, not of a progress line of the worker)
  [[ "$(grep '^batch.sh: extract' "$tmp/log9")" =~ done\ ([0-9]+),\ skipped\ 0,\ failed\ ([0-9]+) ]] \
    || fail "full disk: $(cat "$tmp/log9")"
  made=${BASH_REMATCH[1]} failed=${BASH_REMATCH[2]}
  [ "$failed" -gt 0 ] && [ "$rc" -eq 1 ] || fail "a full disk gave no failure (exit $rc): $(cat "$tmp/log9")"
  [ "$(count "$disk/out")" -eq "$made" ] || fail "full disk: $(count "$disk/out") outputs for done $made"
  octave "$disk/out" <<'EOF' || fail "an output on the full disk does not load"
args = argv(); f = dir(fullfile(args{3}, '*.mat'));
for k = 1:numel(f)
  S = load(fullfile(args{3}, f(k).name)); assert(isfield(S, 'descrs'), f(k).name);
end
EOF
  grep -q $'^failed\t.*\tcannot write .*: what was written does not load back (is the disk full?)' "$disk/out/keybatch-extract-shard-0-of-1.log" \
    || fail "full disk: no reason logged: $(grep failed "$disk/out/keybatch-extract-shard-0-of-1.log")"
  [ -z "$(find "$disk/out" -name '.*.tmp-*')" ] || fail "full disk: temporary files left"
  # the disk filled to the last byte: the lines that no log can take go to stderr,
  # and the exit status says so
  dd if=/dev/zero of="$disk/fill" bs=4k >/dev/null 2>&1
  batch extract "$img/list.txt" "$disk/out" -j 1 PeakThreshold 0.01 FirstOctave -1 >"$tmp/log9f" 2>&1
  rc=$?
  if [ "$rc" -ne 2 ]; then   # (2: the check step found the disk full first, which is as right)
    [ "$rc" -eq 3 ] || fail "a full log gave exit status $rc: $(cat "$tmp/log9f")"
    grep -q $'^keybatch: not written to the log .*: failed\t' "$tmp/log9f" || fail "no lost line on stderr: $(cat "$tmp/log9f")"
    grep -q "line(s) could not be written to the logs" "$tmp/log9f" || fail "no word of lost lines: $(cat "$tmp/log9f")"
  else
    grep -q "cannot write in the output folder .*is the disk full" "$tmp/log9f" || fail "full disk at the check: $(cat "$tmp/log9f")"
  fi
  rm -f "$disk/fill"
  mount -o remount,size=40m "$disk" || fail "cannot enlarge the tmpfs"
  batch extract "$img/list.txt" "$disk/out" -j 1 PeakThreshold 0.01 FirstOctave -1 >"$tmp/log9b" 2>&1 \
    || fail "after the disk was enlarged: $(cat "$tmp/log9b")"
  grep -q "^batch.sh: extract, 1 worker(s): done $failed, skipped $made, failed 0" "$tmp/log9b" || fail "after the disk was enlarged: $(cat "$tmp/log9b")"
  same "$disk/out" "$tmp/ref" 24 || fail "the outputs after a full disk differ from one process's"
  umount "$disk" || fail "cannot unmount the tmpfs"
  echo "batch_test: full disk: done $made, failed $failed; enlarged: $(tail -n 1 "$tmp/log9b")"
else
  echo "batch_test: SKIPPED the full-disk group: a tmpfs cannot be mounted here ($(head -c 200 "$tmp/mount.err"))"
fi
# 10. The audit's files: a PGM gives keyextract(imread(f))'s features; a JPEG cut
#     to 40 % of its bytes fails with the decoder's reason; a rerun with other
#     options is refused, naming the option; a read-only output folder is refused
#     by the check (a read-only tmpfs; skipped where mounting is not allowed).
a="$tmp/audit"
mkdir -p "$a"
octave "$a" <<'EOF' || fail "could not make the audit's files"
args = argv(); d = args{3};
I = imread(fullfile(args{2}, '..', 'data', 'coffee.png'));
imwrite(rgb2gray(I), fullfile(d, 'g.pgm'));
imwrite(I, fullfile(d, 'c.jpg'));
fid = fopen(fullfile(d, 'c.jpg')); b = fread(fid, Inf, '*uint8'); fclose(fid);
fid = fopen(fullfile(d, 't.jpg'), 'w'); fwrite(fid, b(1:round(0.4 * end))); fclose(fid);
fid = fopen(fullfile(d, 'list.txt'), 'w'); fprintf(fid, 'g.pgm\nt.jpg\n'); fclose(fid);
EOF
batch extract "$a/list.txt" "$a/out" -j 2 >"$tmp/log10" 2>&1
[ $? -eq 1 ] || fail "the audit's files: exit status not 1: $(cat "$tmp/log10")"
grep -qh $'^failed\tt.jpg\tthe image is damaged: .*Premature end of JPEG file' "$a"/out/*.log \
  || fail "the cut JPEG: $(grep -h failed "$a"/out/*.log)"
octave "$a" <<'EOF' || fail "the PGM's features in the batch are not keyextract(imread(f))'s"
args = argv(); addpath(args{2}); addpath(args{1}); d = args{3};
S = load(fullfile(d, 'out', 'g.pgm.mat'));
[F, D] = keyextract(imread(fullfile(d, 'g.pgm')), 'DescriptorClass', 'uint8');
assert(isequal(S.frames, F) && isequal(S.descrs, D));
EOF
batch extract "$a/list.txt" "$a/out" -j 2 PeakThreshold 0.05 >"$tmp/log10b" 2>&1
[ $? -eq 2 ] || fail "a rerun with other options was not refused: $(cat "$tmp/log10b")"
grep -q "made with other options: 'peakthreshold' 0.01 there, 0.05 here" "$tmp/log10b" \
  || fail "the refusal does not name the option: $(cat "$tmp/log10b")"
ro="$tmp/ro"
mkdir -p "$ro"
if mount -t tmpfs -o size=1m,ro keysift-ro "$ro" 2>"$tmp/mount.err"; then
  batch extract "$a/list.txt" "$ro/out" -j 2 >"$tmp/log10c" 2>&1
  rc=$?
  umount "$ro" || fail "cannot unmount the read-only tmpfs"
  [ "$rc" -eq 2 ] || fail "a read-only output folder gave exit status $rc: $(cat "$tmp/log10c")"
  grep -q "cannot make the folder .*$ro/out\|cannot write in the output folder" "$tmp/log10c" || fail "read-only: $(cat "$tmp/log10c")"
  ! grep -q "run the same command again" "$tmp/log10c" || fail "read-only: wrong advice: $(cat "$tmp/log10c")"
  mkdir -p "$ro"
  mount -t tmpfs -o size=1m keysift-ro "$ro" && mkdir "$ro/out" && mount -o remount,ro "$ro" \
    || fail "cannot mount a read-only tmpfs with a folder"
  batch extract "$a/list.txt" "$ro/out" -j 2 >"$tmp/log10d" 2>&1
  rc=$?
  umount "$ro" || fail "cannot unmount the read-only tmpfs"
  [ "$rc" -eq 2 ] && grep -q "cannot write in the output folder '$ro/out': .*Read-only file system" "$tmp/log10d" \
    || fail "a read-only output folder that exists: exit $rc: $(cat "$tmp/log10d")"
  echo "batch_test: a read-only output folder refused: $(grep -h 'cannot' "$tmp/log10d")"
else
  echo "batch_test: SKIPPED the read-only folder: a tmpfs cannot be mounted here ($(head -c 200 "$tmp/mount.err"))"
fi
echo "batch_test: 10 of 10 groups passed"
