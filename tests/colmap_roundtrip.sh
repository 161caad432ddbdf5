#!/usr/bin/env bash
# colmap_roundtrip.sh MEXDIR - feature and match files through a real reconstruction tool.
#
# Makes a folder of three views of data/coffee.png (a crop, the crop turned by 90
# degrees, a shifted crop), extracts their features with keyextract, writes
# IMAGE.txt beside each image with keywrite and the mutual matches of every pair
# with keywritematches, then runs Debian's colmap: database_creator,
# feature_importer and matches_importer (raw matches, which colmap then verifies
# geometrically). The keypoints, descriptors and matches read back from colmap's
# SQLite database must equal ours: x and y within float rounding of the written
# X = x - 0.5, Y = y - 0.5, the shape [s cos t, -s sin t; s sin t, s cos t] within
# float rounding, descriptors and match indices exactly.
#
# colmap is installed when missing; where it cannot be, one line says so and the
# test exits 77 (skipped for ctest).
set -uo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/.." && pwd)
mexdir=$(cd "${1:-$root/build/mex}" && pwd)

if ! command -v colmap >/dev/null 2>&1; then
  start=$(date +%s)
  bash "$here/apt_install.sh" colmap
  command -v colmap >/dev/null 2>&1 \
    && echo "colmap_roundtrip: colmap installed in $(( $(date +%s) - start )) s"
fi
if ! command -v colmap >/dev/null 2>&1; then
  echo "colmap_roundtrip: SKIPPED: the Debian package colmap cannot be installed here, so the round trip through it does not run"
  exit 77
fi

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/images"
export QT_QPA_PLATFORM=offscreen   # colmap links Qt; no display is needed

octave-cli --no-gui --norc --quiet --no-history --eval "
  addpath('$mexdir'); addpath('$root/toolbox');
  I = imread('$root/data/coffee.png');
  V = I(51:350, 101:500, :);
  views = {'a.png', V; 'b.png', rot90(V); 'c.png', I(91:370, 161:520, :)};
  F = cell(1, 3); D = cell(1, 3);
  for k = 1:3
    imwrite(views{k, 2}, fullfile('$work/images', views{k, 1}));
    [F{k}, D{k}] = keyextract(views{k, 2}, 'MaxFeatures', 800);
    keywrite(fullfile('$work/images', [views{k, 1} '.txt']), F{k}, D{k});
  end
  pairs = {};
  for p = [1 1 2; 2 3 3]
    pairs(end + 1, :) = {views{p(1), 1}, views{p(2), 1}, keymatch(D{p(1)}, D{p(2)}, 'Unique', true)};
  end
  keywritematches('$work/matches.txt', pairs);
  printf('colmap_roundtrip: %d, %d, %d features; %d, %d, %d matches written\n', ...
         columns(F{1}), columns(F{2}), columns(F{3}), columns(pairs{1, 3}), columns(pairs{2, 3}), columns(pairs{3, 3}));
" 2> >(grep -v "ignoring const execution_exception" >&2) || { echo "colmap_roundtrip: FAILED: writing the files in Octave"; exit 1; }

run() {  # run NAME ARGS...: one colmap command, its log kept for a failure
  local name=$1; shift
  local t0=$(date +%s.%N)
  if ! colmap "$name" "$@" >"$work/$name.log" 2>&1; then
    echo "colmap_roundtrip: FAILED: colmap $name:"; tail -20 "$work/$name.log"; exit 1
  fi
  awk -v n="$name" -v a="$t0" -v b="$(date +%s.%N)" 'BEGIN { printf "colmap_roundtrip: colmap %s took %.1f s\n", n, b - a }'
}
run database_creator --database_path "$work/db.db"
run feature_importer --database_path "$work/db.db" --image_path "$work/images" \
    --import_path "$work/images" --SiftExtraction.use_gpu 0
run matches_importer --database_path "$work/db.db" --match_list_path "$work/matches.txt" \
    --match_type raw --SiftMatching.use_gpu 0

python3 "$here/colmap_dbcheck.py" colmap_roundtrip "$work/db.db" "$work/images" "$work/matches.txt" || exit 1
echo "colmap_roundtrip: PASSED"
