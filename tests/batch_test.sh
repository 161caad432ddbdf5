#!/usr/bin/env bash
# batch_test.sh MEXDIR - scripts/batch.sh on this machine: N workers, options from
# the command line, exit statuses, names a shell would read, a run killed with
# SIGKILL and resumed, and match; every output equal to keybatch's in one process.
set -uo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
mexdir=${1:-$root/build/mex}
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
fail() { echo "batch_test: FAILED: $*"; exit 1; }
octave() {  # SCRIPT ARGS...: an Octave script from standard input, with ARGS in argv
  cat >"$tmp/script.m"
  octave-cli --no-gui --norc --quiet "$tmp/script.m" "$mexdir" "$root/toolbox" "$@" \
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
  assert(isequal(rmfield(A.info, 'time'), rmfield(B.info, 'time')), names{k});
end
EOF
}
(cd "$tmp/ref" && find . -name '*.mat' | sed 's|^\./||' | sort) >"$tmp/names.txt"
count() { find "$1" -name '*.mat' ! -name '.*' | wc -l; }

# 1. Three workers, options with numbers, exit 0; a rerun skips everything.
out="$tmp/out 1"
batch extract "$img/list.txt" "$out" -j 3 PeakThreshold 0.01 FirstOctave -1 >"$tmp/log1" 2>&1 \
  || fail "batch.sh -j 3 did not exit 0: $(cat "$tmp/log1")"
grep -q "^batch.sh: extract, 3 worker(s): done 24, skipped 0, failed 0" "$tmp/log1" || fail "summary: $(tail -n 1 "$tmp/log1")"
[ "$(ls "$out"/keybatch-extract-shard-*-of-3.log | wc -l)" -eq 3 ] || fail "not three shard logs"
same "$out" "$tmp/ref" 24 || fail "the outputs of three workers differ from one process's"
batch extract "$img/list.txt" "$out" -j 3 PeakThreshold 0.01 FirstOctave -1 >"$tmp/log1b" 2>&1 || fail "rerun"
grep -q "done 0, skipped 24, failed 0" "$tmp/log1b" || fail "the rerun did not skip all: $(tail -n 1 "$tmp/log1b")"

# 2. Killed with SIGKILL (workers and all) while it runs, then run again.
out="$tmp/out 2"
setsid bash -c 'KEYSIFT_MEXDIR="$1" exec bash "$2" extract "$3" "$4" -j 2 PeakThreshold 0.01 FirstOctave -1' \
  _ "$mexdir" "$root/scripts/batch.sh" "$img/list.txt" "$out" >/dev/null 2>&1 &
group=$!
for ((t = 0; t < 1200; t++)); do
  [ -d "$out" ] && [ "$(count "$out")" -ge 3 ] && break
  sleep 0.05
done
kill -KILL -- "-$group" 2>/dev/null
wait "$group" 2>/dev/null
n=$(count "$out")
[ "$n" -ge 3 ] && [ "$n" -lt 24 ] || fail "the kill came at $n of 24 outputs"
batch extract "$img/list.txt" "$out" -j 4 PeakThreshold 0.01 FirstOctave -1 >"$tmp/log2" 2>&1 \
  || fail "the run after the kill did not exit 0: $(cat "$tmp/log2")"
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
grep -q "done 0, skipped 0, failed 1 of 1 entries" "$tmp/out4/keybatch-extract-shard-1-of-2.log" \
  || fail "array task 1 of 2 did not take entry 1 alone"
SLURM_ARRAY_TASK_ID=2 SLURM_ARRAY_TASK_COUNT=1 batch extract "$tmp/bad.txt" "$tmp/out4" --shards 3 >/dev/null 2>&1
[ -f "$tmp/out4/keybatch-extract-shard-2-of-3.log" ] || fail "--shards 3 did not make task 2 shard 2 of 3"
SLURM_ARRAY_TASK_ID=2 SLURM_ARRAY_TASK_COUNT=2 batch extract "$tmp/bad.txt" "$tmp/out4" >"$tmp/log7" 2>&1
[ $? -eq 2 ] && grep -q "array task 2 is not below the shard count 2" "$tmp/log7" || fail "task 2 of 2: $(cat "$tmp/log7")"

# 4. Match through the shell: pairs of the first run's features.
printf '%s\t%s\n' "img001.png" "img003.png" "img007's.png" "img014;x.png" >"$img/pairs.txt"
batch match "$img/pairs.txt" "$tmp/out 1" "$tmp/matches" -j 2 Ratio 0.7 >"$tmp/log5" 2>&1 \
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
echo "batch_test: 5 of 5 groups passed"
