#!/usr/bin/env bash
# significance.sh [OUTDIR] - keyverify's status on unrelated and on related pairs.
#
# Makes the pairs of bench/quality (the sample photographs of data/ and the scenes
# of Debian's sample images that bench/quality/scenes.sh fetches, each against
# views turned, scaled, blurred, noised and JPEG-compressed), then, in Octave
# (significance.m), matches with keymatch and verifies with keyverify, every model
# with its defaults, on: every related pair (two views of one scene), every pair
# of two different scenes, and every pair of quarters of the scenes' images. It
# prints how many pairs of each kind came out 'ok', 'weak', 'nomodel' and
# 'toofew', and the pairs; OUTDIR/significance.txt has every pair. No related
# pair may be weak and no unrelated pair ok; an 'ok' pair of quarters is shown
# with the correlation of the image patches at its inliers under the fitted map
# (a texture made of copied patches repeats itself: such quarters are related).
# The modules are built in build-bench/, or in $KEYSIFT_BENCH_BUILD; the scenes
# are cached in $KEYSIFT_BENCH_CACHE (build-bench/scenes by default).
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
build=${KEYSIFT_BENCH_BUILD:-$root/build-bench}
out=${1:-$(mktemp -d)}
mkdir -p "$out"

/usr/bin/python3 -c "import cv2" 2>/dev/null || bash "$root/tests/apt_install.sh" python3-opencv
cmake -S "$root" -B "$build" -DKEYSIFT_NATIVE=ON >/dev/null
cmake --build "$build" -j "$(nproc 2>/dev/null || echo 2)" >/dev/null

mapfile -t scenes < <(bash "$root/bench/quality/scenes.sh" "$out/scenes" "${KEYSIFT_BENCH_CACHE:-$build/scenes}" || true)
if [ ${#scenes[@]} -ne 8 ]; then
  echo "bench/verify: the scenes of Debian's sample images could not be had; the sample photographs only"
  scenes=()
fi
/usr/bin/python3 "$root/bench/quality/make_pairs.py" "$out" "$root/data/coffee.png" "$root/data/chelsea.png" "${scenes[@]}"
octave-cli --no-gui --norc --quiet --no-history --eval \
  "addpath('$build/mex'); addpath('$root/toolbox'); addpath('$here'); significance('$out', '$out/significance.txt');" \
  2> >(grep -v "ignoring const execution_exception" >&2) | tee "$out/significance.md"
echo "bench/verify: every pair is in $out/significance.txt"
