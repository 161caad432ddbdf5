#!/usr/bin/env bash
# run.sh [OUTDIR] - the quality and speed benchmark of keyextract against OpenCV's SIFT.
#
# Makes the pairs (make_pairs.py: the sample photographs against copies turned,
# scaled, blurred, noised and JPEG-compressed by known homographies), runs OpenCV's
# SIFT on them (Debian's python3-opencv, a black box through its Python API, one
# thread) and keyextract with its defaults ('keysift': RootSIFT descriptors) and
# with the plain descriptor ('keysift-plain': 'RootSIFT', false), the modules built
# for this processor in build-bench/ (or in $KEYSIFT_BENCH_BUILD), all with the same
# ratio test, and prints the table of evaluate.py, with the curve of correct
# matches and precision over distance ratios 0.6 ... 0.9. Both sides run one after the other in the same
# run; each extraction time is the median of $KEYSIFT_BENCH_REPEAT runs (5).
# The images, keypoints, matches and the table (table.md) stay in OUTDIR.
#
# Besides the two sample photographs it takes the scenes of scenes.sh (textured
# ground, a face, printed text, streets: sample images of Debian packages, fetched
# with apt-get download into $KEYSIFT_BENCH_CACHE, build-bench/scenes by default);
# KEYSIFT_BENCH_SCENES=0 leaves them out. KEYSIFT_BENCH_SET=heldout takes instead
# the held-out images of scenes.sh (three scenes no default was chosen on, and a
# real pair of views of a wall), to judge on images the choices did not see.
# KEYSIFT_OPTIONS passes options to keyextract, e.g. KEYSIFT_OPTIONS="'PeakThreshold', 0.01".
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
build=${KEYSIFT_BENCH_BUILD:-$root/build-bench}
repeat=${KEYSIFT_BENCH_REPEAT:-5}
out=${1:-$(mktemp -d)}
mkdir -p "$out"

/usr/bin/python3 -c "import cv2" 2>/dev/null || bash "$root/tests/apt_install.sh" python3-opencv
cmake -S "$root" -B "$build" -DKEYSIFT_NATIVE=ON >/dev/null
cmake --build "$build" -j "$(nproc 2>/dev/null || echo 2)" >/dev/null

set=${KEYSIFT_BENCH_SET:-main}
images=("$root/data/coffee.png" "$root/data/chelsea.png")
scenes=()
if [ "$set" = heldout ]; then
  images=()
  mapfile -t scenes < <(bash "$here/scenes.sh" "$out/scenes" "${KEYSIFT_BENCH_CACHE:-$build/scenes}" heldout || true)
  [ ${#scenes[@]} -eq 4 ] || { echo "bench/quality: the held-out images could not be had" >&2; exit 1; }
elif [ "${KEYSIFT_BENCH_SCENES:-1}" != 0 ]; then
  mapfile -t scenes < <(bash "$here/scenes.sh" "$out/scenes" "${KEYSIFT_BENCH_CACHE:-$build/scenes}" || true)
  if [ ${#scenes[@]} -ne 8 ]; then
    echo "bench/quality: the scenes of Debian's sample images could not be had; the sample photographs only"
    scenes=()
  fi
fi
/usr/bin/python3 "$here/make_pairs.py" "$out" "${images[@]}" "${scenes[@]}"
/usr/bin/python3 "$here/opencv_side.py" "$out" "$repeat"
for side in "keysift" "keysift-plain', 'RootSIFT', false"; do
  octave-cli --no-gui --norc --quiet --no-history --eval \
    "addpath('$here'); addpath('$root/toolbox'); addpath('$build/mex'); keysift_side('$out', $repeat, '$side'${KEYSIFT_OPTIONS:+, $KEYSIFT_OPTIONS});" \
    2> >(grep -v "ignoring const execution_exception" >&2)
done
/usr/bin/python3 "$here/evaluate.py" "$out" opencv keysift keysift-plain | tee "$out/table.md"
echo "bench/quality: images, keypoints, matches and table.md are in $out"
