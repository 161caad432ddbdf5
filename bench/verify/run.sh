#!/usr/bin/env bash
# run.sh [OUTDIR] - keyverify's homography against OpenCV's findHomography on the
# matches of the quality benchmark's pairs.
#
# Makes the pairs of bench/quality (the sample photographs against copies turned,
# scaled, blurred, noised and JPEG-compressed by known transformations), matches
# them with keyextract and keypair (bench/quality/keysift_side.m), then fits a
# homography to the very same matches of each pair with keyverify (verify_side.m,
# in Octave) and with cv2.findHomography(..., cv2.RANSAC, 3) (verify_opencv.py,
# Debian's python3-opencv as a black box, one thread), and prints the table of
# verify_opencv.py: correct and wrong inliers by the pair's known transformation,
# the transfer error of the image corners, and the median time of one call over
# $KEYSIFT_BENCH_REPEAT calls (50). The modules are built for this processor in
# build-bench/, or in $KEYSIFT_BENCH_BUILD. Files and the table stay in OUTDIR.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
build=${KEYSIFT_BENCH_BUILD:-$root/build-bench}
repeat=${KEYSIFT_BENCH_REPEAT:-100}
rounds=${KEYSIFT_BENCH_ROUNDS:-3}
out=${1:-$(mktemp -d)}
mkdir -p "$out"

/usr/bin/python3 -c "import cv2" 2>/dev/null || bash "$root/tests/apt_install.sh" python3-opencv
cmake -S "$root" -B "$build" -DKEYSIFT_NATIVE=ON >/dev/null
cmake --build "$build" -j "$(nproc 2>/dev/null || echo 2)" >/dev/null

/usr/bin/python3 "$root/bench/quality/make_pairs.py" "$out" "$root/data/coffee.png" "$root/data/chelsea.png"
run_octave() {
  octave-cli --no-gui --norc --quiet --no-history --eval \
    "addpath('$build/mex'); addpath('$root/toolbox'); addpath('$root/bench/quality'); addpath('$here'); $1" \
    2> >(grep -v "ignoring const execution_exception" >&2)
}
run_octave "keysift_side('$out', 1, 'keysift');"
rm -f "$out/keyverify-times.txt" "$out/opencv-times.txt"
for r in $(seq "$rounds"); do
  run_octave "verify_side('$out', $repeat);"
  /usr/bin/python3 "$here/verify_opencv.py" "$out" "$repeat" --time-only
done
/usr/bin/python3 "$here/verify_opencv.py" "$out" "$repeat" | tee "$out/verify.md"
echo "bench/verify: images, matches, models and verify.md are in $out"
