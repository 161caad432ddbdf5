#!/usr/bin/env bash
# score.sh [OUTDIR] - keyverify with 'Score' (the distance ratios keymatch gives)
# against uniform samples on real matches: every nearest neighbour of a cup in a
# cluttered scene (real_pairs.py: a projective cut-out of data/coffee.png pasted
# into a photograph, with its homography) and of a painted wall seen about 40
# degrees apart (bench/quality/scenes.sh's held-out pair, with its published
# homography), and both sets diluted to 5 % correct (score_side.m). Prints one
# table: found, wrong 'ok', correct inliers and the time of a call, over seeds
# 0 ... 9. The scenes come from Debian's sample images (apt-get download into
# $KEYSIFT_BENCH_CACHE, build-bench/scenes by default); the modules are built in
# build-bench/ (or $KEYSIFT_BENCH_BUILD). Never a test: timings depend on the load.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
build=${KEYSIFT_BENCH_BUILD:-$root/build-bench}
out=${1:-$(mktemp -d)}
mkdir -p "$out"
/usr/bin/python3 -c "import cv2" 2>/dev/null || bash "$root/tests/apt_install.sh" python3-opencv
cmake -S "$root" -B "$build" >/dev/null
cmake --build "$build" -j "$(nproc 2>/dev/null || echo 2)" >/dev/null
bash "$root/bench/quality/scenes.sh" "$out/scenes" "${KEYSIFT_BENCH_CACHE:-$build/scenes}" heldout >/dev/null
/usr/bin/python3 "$here/real_pairs.py" "$out" "$root/data/coffee.png" "$out/scenes/rocket.png"
echo "load: $(uptime)"
octave-cli --no-gui --norc --quiet --no-history --eval \
  "addpath('$build/mex'); addpath('$root/toolbox'); addpath('$here'); score_side('$out', '$out/scenes');" \
  2> >(grep -v "ignoring const execution_exception" >&2)
