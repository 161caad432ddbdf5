#!/usr/bin/env bash
# batch_throughput.sh [COUNT] [REPEATS] - images per second of scripts/batch.sh on
# this machine with 1, 2, 4 and all workers, beside a plain loop of keyextract in
# one Octave process, over COUNT images (default 300) made from the sample
# photographs (tests/batch_images.m), REPEATS runs each (default 3), medians.
# Every run starts on an empty output folder and includes Octave's start-up; the
# plain loop is timed inside Octave (reading, keyextract with uint8 descriptors,
# saving), and with its start-up. Needs a build (bash scripts/run.sh build).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
count=${1:-300}
repeats=${2:-3}
mexdir=${KEYSIFT_MEXDIR:-$root/build/mex}
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
cores=$(nproc)

cat >"$tmp/make.m" <<'OCT'
args = argv(); addpath(args{1});
n = batch_images(args{2}, str2double(args{4}));
fid = fopen(args{3}, 'w'); fprintf(fid, '%s\n', n{:}); fclose(fid);
px = 0;
for k = 1:numel(n)
  info = imfinfo(fullfile(args{2}, n{k})); px = px + info.Width * info.Height;
end
printf('%d images, %.2f megapixels on average\n', numel(n), px / numel(n) / 1e6);
OCT
echo "batch_throughput: making $count images"
octave-cli --no-gui --norc --quiet "$tmp/make.m" "$root/tests" "$tmp/img" "$tmp/img/list.txt" "$count" 2>/dev/null

cat >"$tmp/loop.m" <<'OCT'
args = argv(); addpath(args{2}); addpath(args{1});
d = args{3}; out = args{4}; mkdir(out);
names = strsplit(strtrim(fileread(fullfile(d, 'list.txt'))), "\n");
t = tic;
for k = 1:numel(names)
  I = imread(fullfile(d, names{k}));
  [frames, descrs, info] = keyextract(I, 'DescriptorClass', 'uint8');
  save(fullfile(out, [names{k} '.mat']), '-v7', 'frames', 'descrs', 'info');
end
printf('%.3f\n', toc(t));
OCT

median() { sort -g | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }
now() { date +%s.%N; }
calc() { awk "BEGIN { printf \"%.3f\", $1 }"; }

echo "batch_throughput: $cores cores; load average before: $(cut -d ' ' -f 1-3 /proc/loadavg)"
printf '%-34s %10s %10s  %s\n' "how" "seconds" "images/s" "(median of $repeats; all runs)"
inner=(); outer=()
for ((r = 0; r < repeats; r++)); do
  rm -rf "$tmp/out"
  t0=$(now)
  inner+=("$(octave-cli --no-gui --norc --quiet "$tmp/loop.m" "$mexdir" "$root/toolbox" "$tmp/img" "$tmp/out" 2>/dev/null)")
  outer+=("$(calc "$(now) - $t0")")
done
for which in inner outer; do
  declare -n runs=$which
  m=$(printf '%s\n' "${runs[@]}" | median)
  label="plain loop, one process"
  [ "$which" = inner ] && label="$label (inside)" || label="$label (with start-up)"
  printf '%-34s %10.2f %10.2f  %s\n' "$label" "$m" "$(calc "$count / $m")" "${runs[*]}"
done
for w in 1 2 4 "$cores"; do
  runs=()
  for ((r = 0; r < repeats; r++)); do
    rm -rf "$tmp/out"
    t0=$(now)
    KEYSIFT_MEXDIR="$mexdir" bash "$root/scripts/batch.sh" extract "$tmp/img/list.txt" "$tmp/out" -j "$w" >/dev/null
    runs+=("$(calc "$(now) - $t0")")
  done
  m=$(printf '%s\n' "${runs[@]}" | median)
  printf '%-34s %10.2f %10.2f  %s\n' "batch.sh -j $w" "$m" "$(calc "$count / $m")" "${runs[*]}"
  last=$(calc "$count / $m")
done
echo "batch_throughput: load average after: $(cut -d ' ' -f 1-3 /proc/loadavg)"
printf 'batch_throughput: 100,000 such images on 10 nodes like this one (%d cores, all workers each,\n' "$cores"
printf '  the rate above per node, no queueing or file-system limit): %.1f minutes\n' \
  "$(calc "100000 / (10 * $last) / 60")"
