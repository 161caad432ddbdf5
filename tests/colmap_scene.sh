#!/usr/bin/env bash
# colmap_scene.sh MEXDIR - from a folder of photographs to a reconstruction, through
# the README's commands, at their defaults, with Debian's colmap.
#
# Renders 14 views of a scene with depth (textured boxes on a floor before two
# walls; tests/render_scene.m) from cameras of known pose on an arc of 100 degrees,
# runs the lines of the README's section "From a folder to a reconstruction" as
# written, in a folder of its own, and checks that
#   - every view is registered, in one model;
#   - the median error of the relative rotations of all pairs of cameras against
#     the known poses is below 1 degree;
#   - the exported feature files read back by keyread give the batch's frames and
#     descriptors, and COLMAP's database holds the keypoints, descriptors and
#     matches of the exported files (tests/colmap_dbcheck.py).
# colmap is installed when missing; where it cannot be, one line says so and the
# test exits 77 (skipped for ctest).
set -uo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/.." && pwd)
mexdir=$(cd "${1:-$root/build/mex}" && pwd)
fail() { echo "colmap_scene: FAILED: $*"; exit 1; }

if ! command -v colmap >/dev/null 2>&1; then
  bash "$here/apt_install.sh" colmap
fi
if ! command -v colmap >/dev/null 2>&1; then
  echo "colmap_scene: SKIPPED: the Debian package colmap cannot be installed here"
  exit 77
fi
export QT_QPA_PLATFORM=offscreen

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/photos"
# the README's commands name scripts/batch.sh of the checkout's folder
ln -s "$root/scripts" "$work/scripts"
export KEYSIFT_ROOT=$root KEYSIFT_MEXDIR=$mexdir
octave() {  # ARGS...: an Octave script from standard input, ARGS in argv
  cat >"$work/script.m"
  octave-cli --no-gui --norc --quiet --no-history "$work/script.m" "$mexdir" "$root/toolbox" "$here" "$@" \
    2> >(grep -v "ignoring const execution_exception" >&2)
}

t0=$(date +%s)
octave "$work/photos" <<'EOF' || fail "rendering the views"
args = argv(); addpath(args{1}); addpath(args{2}); addpath(args{3});
cams = render_scene(args{4}, 14);
save('-v7', fullfile(args{4}, '..', 'cams.mat'), 'cams');
EOF
echo "colmap_scene: 14 views rendered in $(( $(date +%s) - t0 )) s"

# the README's section, its command lines as written
awk '/^## /{on = ($0 == "## From a folder to a reconstruction")} on' "$root/README.md" \
  | grep -E '^    (ls|bash scripts/batch\.sh) ' | sed 's/^    //' >"$work/commands"
[ "$(wc -l <"$work/commands")" -eq 5 ] || fail "the README's section does not hold its five command lines"
while IFS= read -r line; do
  t0=$(date +%s)
  (cd "$work" && bash -c "$line") >"$work/step.log" 2>&1 || { cat "$work/step.log"; fail "$line"; }
  echo "colmap_scene: $line: $(( $(date +%s) - t0 )) s"
done <"$work/commands"
grep '^keycolmap: model' "$work/step.log" | sed 's/^/colmap_scene: /'

octave "$work" <<'EOF' || fail "the model or the exported files"
args = argv(); addpath(args{1}); addpath(args{2}); addpath(args{3});
w = args{4};
load(fullfile(w, 'cams.mat'));
m = keycolmapread(fullfile(w, 'model', 'model'));
n = numel(cams);
names = {m.images.name};
models = numel(dir(fullfile(w, 'model', 'sparse'))) - 2;
printf('colmap_scene: %d of %d views registered (%d model(s)), %d points\n', numel(names), n, models, ...
       size(m.points, 2));
assert(numel(names) == n, 'not every view is registered in the largest model');
e = rotation_error(cams, arrayfun(@(k) sprintf('view%02d.png', k), 1:n, 'UniformOutput', false), m);
printf('colmap_scene: relative rotation error of %d pairs: median %.3f, largest %.3f degrees\n', ...
       numel(e), median(e), max(e));
assert(median(e) < 1, 'the median relative rotation error is 1 degree or more');
for k = 1:n
  name = sprintf('view%02d.png', k);
  S = load(fullfile(w, 'features', [name '.mat']));
  [F, D] = keyread(fullfile(w, 'model', 'features', [name '.txt']));
  assert(isequal(D, S.descrs) && max(max(abs(F - S.frames))) < 1e-9, ['keyread: ' name]);
end
EOF
python3 "$here/colmap_dbcheck.py" colmap_scene "$work/model/database.db" "$work/model/features" \
  "$work/model/matches.txt" || exit 1
echo "colmap_scene: PASSED"
