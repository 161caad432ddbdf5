#!/usr/bin/env bash
# display_xvfb.sh MEXDIR [SHOTDIR] - the drawings on a real screen, under Xvfb.
#
# Starts an X server of its own (Xvfb, on a display number it picks itself among
# the free ones), runs keyframesimage and keymatchimage without an output argument
# in Octave with each on-screen graphics toolkit there is (qt in `octave --no-gui`,
# fltk in `octave-cli`), and checks that a figure exists, that its one image object
# holds the very array the function returns when asked, that the title counts the
# frames or matches, and that the window's rendered pixels (getframe) show the
# drawing's colours. With SHOTDIR the rendered windows are saved there as PNG files.
# The X server it started is stopped by its process id.
#
# xvfb and the fonts Octave renders with are installed when missing; where that or
# the server's start fails, one line says so and the test exits 77 (skipped for ctest).
set -uo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/.." && pwd)
mexdir=$(cd "${1:-$root/build/mex}" && pwd)
shotdir=${2:-}

skip() { echo "display_xvfb: SKIPPED: $*"; exit 77; }

if ! command -v Xvfb >/dev/null 2>&1 || [ ! -f /usr/share/fonts/opentype/freefont/FreeSans.otf ]; then
  bash "$here/apt_install.sh" xvfb fonts-freefont-otf
fi
command -v Xvfb >/dev/null 2>&1 || skip "the Debian package xvfb cannot be installed here, so no X display can be made"

work=$(mktemp -d)
xvfb_pid=
cleanup() {
  if [ -n "$xvfb_pid" ]; then kill "$xvfb_pid" 2>/dev/null; wait "$xvfb_pid" 2>/dev/null; fi
  rm -rf "$work"
}
trap cleanup EXIT

# -displayfd: the server takes a free display number and writes it to that file.
Xvfb -displayfd 3 -screen 0 1280x1024x24 -nolisten tcp 3>"$work/display" >"$work/xvfb.log" 2>&1 &
xvfb_pid=$!
for _ in $(seq 100); do
  [ -s "$work/display" ] && break
  kill -0 "$xvfb_pid" 2>/dev/null || break
  sleep 0.1
done
[ -s "$work/display" ] || skip "Xvfb did not start: $(tail -1 "$work/xvfb.log")"
export DISPLAY=":$(tr -d '[:space:]' <"$work/display")"
export XDG_RUNTIME_DIR="$work/runtime"
mkdir -m 700 "$XDG_RUNTIME_DIR"
echo "display_xvfb: Xvfb (pid $xvfb_pid) on display $DISPLAY"

cat >"$work/check.m" <<EOF
addpath('$mexdir'); addpath('$root/toolbox');
toolkit = '@TOOLKIT@';
if ~any(strcmp(available_graphics_toolkits(), toolkit))
  printf('display_xvfb: %s: not available in this Octave\n', toolkit);
  exit(77);
end
graphics_toolkit(toolkit);
I = imread('$root/data/coffee.png')(51:250, 101:400, :);
J = rot90(I);
[F1, D1] = keyextract(I, 'MaxFeatures', 60);
[F2, D2] = keyextract(J, 'MaxFeatures', 60);
M = keymatch(D1, D2);
N = columns(I);
H = [0 1 0; -1 0 N + 1; 0 0 1];
[A, ok] = keymatchimage(I, J, F1, F2, M, 'Transform', H);
cases = {'keyframesimage', @() keyframesimage(I, F1), keyframesimage(I, F1), ...
         sprintf('%d frames', columns(F1)), [255 255 0];
         'keymatchimage', @() keymatchimage(I, J, F1, F2, M, 'Transform', H), A, ...
         sprintf('%d matches, %d correct', columns(M), nnz(ok)), [0 255 0]};
for k = 1:rows(cases)
  [name, show, want, caption, colour] = cases{k, :};
  f = figure();
  show();
  img = findobj(f, 'type', 'image');
  assert(numel(img) == 1, '%s: %d image objects in the figure', name, numel(img));
  assert(isequal(get(img, 'cdata'), want), '%s: the image object does not hold the returned array', name);
  assert(get(get(get(img, 'parent'), 'title'), 'string'), caption);
  assert(strcmp(get(f, 'visible'), 'on'), '%s: the figure is not visible', name);
  shot = getframe(f).cdata;
  px = reshape(shot, [], 3);
  drawn = nnz(all(px == uint8(colour), 2));
  assert(drawn > 20, '%s: the window shows %d pixels of the drawing''s colour', name, drawn);
  if ~isempty('$shotdir')
    imwrite(shot, fullfile('$shotdir', sprintf('%s_%s.png', name, toolkit)));
  end
  printf('display_xvfb: %s: %s shows its %s array in figure %d, title ''%s'', %d pixels of its colour on screen\n', ...
         toolkit, name, mat2str(size(want)), f, caption, drawn);
  close(f);
end
EOF

status=0
ran=0
for run in "qt:octave --no-gui" "fltk:octave-cli"; do
  toolkit=${run%%:*}
  cmd=${run#*:}
  command -v "${cmd%% *}" >/dev/null 2>&1 || { echo "display_xvfb: $toolkit: ${cmd%% *} is not installed"; continue; }
  sed "s/@TOOLKIT@/$toolkit/" "$work/check.m" >"$work/check_$toolkit.m"
  timeout 300 $cmd --norc --quiet "$work/check_$toolkit.m" >"$work/$toolkit.log" 2>&1
  rc=$?
  grep -v -e "ignoring const execution_exception" -e "^QStandardPaths" "$work/$toolkit.log"
  if [ $rc -eq 0 ]; then
    ran=$((ran + 1))
  elif [ $rc -ne 77 ]; then
    echo "display_xvfb: $toolkit: FAILED (exit $rc)"
    status=1
  fi
done
[ $status -eq 0 ] && [ $ran -eq 0 ] && skip "no on-screen graphics toolkit (qt, fltk) works in this Octave"
[ $status -eq 0 ] && echo "display_xvfb: PASSED with $ran toolkit(s)"
exit $status
