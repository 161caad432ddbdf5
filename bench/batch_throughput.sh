#!/usr/bin/env bash
# batch_throughput.sh [COUNT] [REPEATS] [ZOOM] - images per second of scripts/batch.sh
# on this machine with 1, 2, 4 and all workers, beside a plain loop of keyextract in
# one Octave process, over COUNT images (default 300) made from the sample
# photographs (tests/batch_images.m, each scaled by ZOOM, default 1: 0.1 megapixels
# on average), REPEATS runs each (default 3), medians.
# Every run starts on an empty output folder and includes Octave's start-up; the
# plain loop is timed inside Octave (reading, keyextract with uint8 descriptors,
# saving), and with its start-up. Needs a build (bash scripts/run.sh build).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
count=${1:-300}
repeats=${2:-3}
zoom=${3:-1}
mexdir=${KEYSIFT_MEXDIR:-$root/build/mex}
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
cores=$(nproc)

cat >"$tmp/make.m" <<'OCT'
args = argv(); addpath(args{1});
n = batch_images(args{2}, str2double(args{4}), str2double(args{5}));
fid = fopen(args{3}, 'w'); fprintf(fid, '%s\n', n{:}); fclose(fid);
px = 0;
for k = 1:numel(n)
  info = imfinfo(fullfile(args{2}, n{k})); px = px + info.Width * info.Height;
end
printf('%d images, %.2f megapixels on average\n', numel(n), px / numel(n) / 1e6);
OCT
echo "batch_throughput: making $count images"
made=$(octave-cli --no-gui --norc --quiet --no-history "$tmp/make.m" "$root/tests" "$tmp/img" "$tmp/img/list.txt" \
  "$count" "$zoom" 2>/dev/null)
echo "$made"
mp=$(awk '{ print $3 }' <<<"$made")

cat >"$tmp/loop.m" <<'OCT'
args = argv(); addpath(args{2}); addpath(args{1});
d = args{3}; out = args{4}; mkdir(out);
names = strsplit(strtrim(fileread(fullfile(d, 'list.txt'))), "\n");
fprintf(2, 'batch_throughput: keyextract is %s\n', which('keyextract'));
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
printf '%-40s %10s %10s  %s\n' "how" "seconds" "images/s" "(median of $repeats; all runs)"
inner=(); outer=()
for ((r = 0; r < repeats; r++)); do
  rm -rf "$tmp/out"
  t0=$(now)
  inner+=("$(octave-cli --no-gui --norc --quiet --no-history "$tmp/loop.m" "$mexdir" "$root/toolbox" "$tmp/img" "$tmp/out" 2>"$tmp/err")")
  [ "$r" -gt 0 ] || grep -h "^batch_throughput" "$tmp/err"
  outer+=("$(calc "$(now) - $t0")")
done
for which in inner outer; do
  declare -n runs=$which
  m=$(printf '%s\n' "${runs[@]}" | median)
  label="plain loop, one process"
  [ "$which" = inner ] && label="$label (inside)" || label="$label (with start-up)"
  printf '%-40s %10.2f %10.2f  %s\n' "$label" "$m" "$(calc "$count / $m")" "${runs[*]}"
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
  printf '%-40s %10.2f %10.2f  %s\n' "batch.sh -j $w" "$m" "$(calc "$count / $m")" "${runs[*]}"
  last=$(calc "$count / $m")
done
echo "batch_throughput: load average after: $(cut -d ' ' -f 1-3 /proc/loadavg)"
echo "batch_throughput: the machine is shared with other work: the spread of the runs shows how much"
# What the rate at all workers means for 100,000 images on 10 nodes like this one
# (all workers on each, the list split into shards, no queueing, start-up or file
# system limit): as measured, and scaled by pixels to 12-megapixel photographs.
printf 'batch_throughput: %.1f megapixels/s per node; 100,000 such images on 10 nodes like this one: %.1f min;\n' \
  "$(calc "$last * $mp")" "$(calc "100000 / (10 * $last) / 60")"
printf '  100,000 photographs of 12 megapixels at the same megapixels/s: %.1f h\n' \
  "$(calc "100000 * 12 / (10 * $last * $mp) / 3600")"
