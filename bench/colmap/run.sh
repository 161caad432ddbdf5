#!/usr/bin/env bash
# run.sh [OUTDIR] [PHOTOS | textures] - reconstructions through scripts/batch.sh and COLMAP's
# mapper: the batch's defaults against the earlier ones, and OpenCV's SIFT features
# (Debian's python3-opencv, a black box) through the same matching and export.
#
# Without PHOTOS it renders the test's scene (tests/render_scene.m: 14 views of
# textured boxes before two walls, cameras of known pose on an arc) and also gives
# the error of the relative rotations against the known poses; with PHOTOS (a
# folder of photographs and its list.txt) it reports the model's figures only;
# with 'textures' it renders the same scene with ten sample photographs as the
# faces' textures (data/ and those bench/quality/scenes.sh fetches).
# Rows:
#   defaults              mutual matches, fundamental-matrix verification, one camera
#   non-mutual, homography, a camera per image
#                         the earlier batch defaults, imported as the README's
#                         round trip did (a camera per image)
#   non-mutual, homography, one camera
#   mutual, fundamental, a camera per image
#   OpenCV SIFT, defaults its features, then the same match and export
# Prints one line per row: registered images, points, mean track length, mean
# reprojection error, and (rendered scene) median and largest rotation error.
set -uo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
out=${1:-$(mktemp -d)}
mkdir -p "$out"
out=$(cd "$out" && pwd)
export QT_QPA_PLATFORM=offscreen KEYSIFT_ROOT=$root
batch() { bash "$root/scripts/batch.sh" "$@" >>"$out/run.log" 2>&1; }
octave() {
  cat >"$out/script.m"
  octave-cli --no-gui --norc --quiet --no-history "$out/script.m" "$root/build/mex" "$root/toolbox" "$root/tests" "$@" \
    2> >(grep -v "ignoring const execution_exception" >&2)
}
command -v colmap >/dev/null || { echo "run.sh: colmap is not installed (apt-get install colmap)"; exit 2; }

textures=""
if [ "${2:-}" = textures ]; then
  textures=$out/textures
  [ -f "$textures/city.png" ] || bash "$root/bench/quality/scenes.sh" "$textures" >/dev/null
  cp "$root/data/coffee.png" "$root/data/chelsea.png" "$textures/"
  set -- "$1"
fi
if [ -n "${2:-}" ]; then
  photos=$(cd "$2" && pwd)
  cams=""
else
  photos=$out/photos
  cams=$out/cams.mat
  if [ ! -f "$cams" ]; then
    mkdir -p "$photos"
    octave "$photos" "$cams" "$textures" <<'EOF'
args = argv(); addpath(args{1}); addpath(args{2}); addpath(args{3});
if isempty(args{6})
  cams = render_scene(args{4}, 14);
else
  names = {'coffee', 'chelsea', 'gravel', 'grass', 'astronaut', 'page', 'street', 'city', 'booktext', 'walkers'};
  cams = render_scene(args{4}, 14, cellfun(@(n) imread(fullfile(args{6}, [n '.png'])), names, 'UniformOutput', false));
end
save('-v7', args{5}, 'cams');
EOF
    (cd "$photos" && ls view*.png) >"$photos/list.txt"
  fi
fi
list=$photos/list.txt
pairs=$photos/pairs.txt
batch extract "$list" "$out/features"
[ -f "$pairs" ] || batch pairs "$list" "$out/features" "$pairs"

# OpenCV's features as a batch's: the feature files read by keyread, saved as extract does
if /usr/bin/python3 -c 'import cv2' 2>/dev/null; then
  /usr/bin/python3 "$here/opencv_features.py" "$list" "$out/opencv-txt" >>"$out/run.log"
  octave "$list" "$out/opencv-txt" "$out/opencv" <<'EOF'
args = argv(); addpath(args{1}); addpath(args{2});
names = strsplit(strtrim(fileread(args{4})), "\n");
for k = 1:numel(names)
  [frames, descrs] = keyread(fullfile(args{5}, [names{k} '.txt']));
  info = struct('source', 'OpenCV SIFT');
  f = fullfile(args{6}, [names{k} '.mat']);
  if ~isfolder(fileparts(f)), mkdir(fileparts(f)); end
  save('-v7', f, 'frames', 'descrs', 'info');
end
EOF
fi

row() {  # NAME FEATDIR MATCHDIR MATCH_OPTIONS COLMAP_OPTIONS
  local name=$1 feat=$2 m=$3 mopts=$4 copts=$5
  [ -d "$feat" ] || return 0
  # shellcheck disable=SC2086
  batch match "$pairs" "$feat" "$m" $mopts
  # shellcheck disable=SC2086
  batch colmap "$list" "$feat" "$m" "$m-colmap" Verbose false $copts
  octave "$m-colmap" "$list" "$cams" "$name" <<'EOF'
args = argv(); addpath(args{1}); addpath(args{2}); addpath(args{3});
folder = fullfile(args{4}, 'model');
names = strsplit(strtrim(fileread(args{5})), "\n");
if ~isfolder(folder)
  printf('%-44s no model\n', args{7});
  exit(0);
end
m = keycolmapread(folder);
track = m.track; err = sum(m.error .* track) / max(sum(track), 1);
line = sprintf('%-44s %3d/%d images %6d points  track %.2f  reprojection %.3f px', args{7}, ...
               numel(m.images), numel(names), size(m.points, 2), mean(track), err);
if ~isempty(args{6})
  load(args{6});
  e = rotation_error(cams, names, m);
  line = [line sprintf('  rotation error median %.3f, largest %.3f deg', median(e), max(e))];
end
disp(line);
EOF
}
echo "run.sh: $(wc -l <"$list") images of $photos; $(uptime)"
row "defaults" "$out/features" "$out/m-defaults" "" ""
row "non-mutual, homography, a camera per image" "$out/features" "$out/m-before" \
    "Unique false Model homography" "SingleCamera false"
row "non-mutual, homography, one camera" "$out/features" "$out/m-before" \
    "Unique false Model homography" ""
row "mutual, fundamental, a camera per image" "$out/features" "$out/m-defaults" "" "SingleCamera false"
row "OpenCV SIFT, defaults" "$out/opencv" "$out/m-opencv" "" ""
