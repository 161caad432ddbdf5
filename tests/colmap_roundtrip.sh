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

python3 - "$work" <<'EOF'
import math, os, sqlite3, struct, sys
work = sys.argv[1]
db = sqlite3.connect(os.path.join(work, "db.db"))
images = dict(db.execute("select image_id, name from images"))
ids = {name: i for i, name in images.items()}
assert sorted(images.values()) == ["a.png", "b.png", "c.png"], images
f32 = lambda v: struct.unpack("<f", struct.pack("<f", v))[0]
ulp32 = lambda v: 2.0 ** (math.frexp(abs(v))[1] - 24) if v else 2.0 ** -149

bad = []
maxdiff = {"xy": 0.0, "shape": 0.0}
total = 0
for image_id, name in sorted(images.items()):
    lines = open(os.path.join(work, "images", name + ".txt")).read().split("\n")
    K, ND = map(int, lines[0].split())
    ours = [l.split() for l in lines[1:1 + K]]
    rows, cols, blob = db.execute("select rows, cols, data from keypoints where image_id = ?",
                                  (image_id,)).fetchone()
    kp = struct.unpack("<%df" % (rows * cols), blob)
    if rows != K or cols != 6:
        bad.append("%s: %d x %d keypoints in the database, %d written" % (name, rows, cols, K))
        continue
    drows, dcols, dblob = db.execute("select rows, cols, data from descriptors where image_id = ?",
                                     (image_id,)).fetchone()
    if (drows, dcols) != (K, ND) or list(dblob) != [int(v) for o in ours for v in o[4:]]:
        bad.append("%s: the descriptors differ" % name)
    for k, o in enumerate(ours):
        x, y, s, t = map(float, o[:4])
        got = kp[6 * k:6 * k + 6]
        # colmap keeps x, y, s and t as float32 and forms the shape from those
        s32, t32 = f32(s), f32(t)
        shape = (s32 * math.cos(t32), -s32 * math.sin(t32), s32 * math.sin(t32), s32 * math.cos(t32))
        dxy = max(abs(got[0] - x), abs(got[1] - y))
        dshape = max(abs(g - w) for g, w in zip(got[2:], shape))
        maxdiff["xy"] = max(maxdiff["xy"], dxy)
        maxdiff["shape"] = max(maxdiff["shape"], dshape)
        # float rounding: x and y to the nearest float32, the shape within a few
        # float32 steps of its size
        if got[0] != f32(x) or got[1] != f32(y) or dshape > 4 * ulp32(s):
            bad.append("%s frame %d: %s in the database, %s written" % (name, k, got, (x, y, s, t)))
    total += K

# Matches: our list against colmap's matches table (pair ids join the two image ids,
# the smaller first, with the columns swapped when our pair had the larger first).
ours = {}
block = None
for line in open(os.path.join(work, "matches.txt")).read().split("\n"):
    if not line.strip():
        block = None
        continue
    a, b = line.split()
    if block is None:
        block = ours.setdefault((a, b), [])
    else:
        block.append((int(a), int(b)))
stored = {}
for pair_id, rows, cols, blob in db.execute("select pair_id, rows, cols, data from matches"):
    i2 = pair_id % 2147483647
    i1 = (pair_id - i2) // 2147483647
    m = struct.unpack("<%dI" % (rows * cols), blob or b"")
    stored[(images[i1], images[i2])] = [(m[2 * k], m[2 * k + 1]) for k in range(rows)]
nmatch = 0
for (a, b), m in ours.items():
    if ids[a] > ids[b]:
        a, b, m = b, a, [(j, i) for i, j in m]
    got = stored.get((a, b), [])
    if sorted(got) != sorted(m):
        bad.append("%s %s: %d matches in the database, %d written" % (a, b, len(got), len(m)))
    nmatch += len(m)
inliers = {}
for pair_id, rows in db.execute("select pair_id, rows from two_view_geometries"):
    i2 = pair_id % 2147483647
    inliers["%s-%s" % (images[(pair_id - i2) // 2147483647], images[i2])] = rows

print("colmap_roundtrip: %d keypoints and their descriptors, %d matches in %d pairs read back; "
      "max |difference| from the written values: x, y %.3g px, shape %.3g (from float32 s, t); colmap's verified inliers %s"
      % (total, nmatch, len(ours), maxdiff["xy"], maxdiff["shape"], inliers))
if bad:
    print("colmap_roundtrip: FAILED: %d differences:\n  %s" % (len(bad), "\n  ".join(bad[:20])))
    sys.exit(1)
print("colmap_roundtrip: PASSED")
EOF
