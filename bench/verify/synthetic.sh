#!/usr/bin/env bash
# synthetic.sh [REV] - keyverify's core beside OpenCV's findHomography (RANSAC and
# USAC_MAGSAC, Debian's python3-opencv as a black box) on synthetic problems with
# known models: homographies among 5 to 20 % inliers, with and without 'Score',
# unrelated matches, the faults a verifier must not commit, and 90 % inliers for
# the time of a call (bench/verify/synthetic.py says how each is made and scored).
# With REV, a git revision, the core of that revision runs beside it as "before".
# The core is built in build-bench/ (or $KEYSIFT_BENCH_BUILD); prints one table.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
build=${KEYSIFT_BENCH_BUILD:-$root/build-bench}
/usr/bin/python3 -c "import cv2" 2>/dev/null || bash "$root/tests/apt_install.sh" python3-opencv
cmake -S "$root" -B "$build" >/dev/null
cmake --build "$build" --target bench_verify -j "$(nproc 2>/dev/null || echo 2)" >/dev/null
bins=("$build/bench_verify")
if [ $# -ge 1 ]; then
  tmp=$(mktemp -d)
  trap 'rm -rf "$tmp"' EXIT
  git -C "$root" archive "$1" keyverify common | tar -x -C "$tmp"
  # a core without 'Score' takes the options without it
  before=()
  grep -q "const double \*score" "$tmp/keyverify/keyverify.h" || before=(-DKV_BEFORE)
  g++ -O3 -std=c++17 -ffp-contract=off -fno-fast-math "${before[@]}" -I"$tmp/common/host" -I"$tmp/common" \
      -I"$tmp/keyverify" "$here/bench_verify.cpp" "$tmp"/keyverify/*.cpp "$tmp/common/harness.cpp" \
      "$tmp/common/mexutils.cpp" -o "$tmp/bench_verify_before"
  bins+=("$tmp/bench_verify_before")
fi
echo "load: $(uptime)"
/usr/bin/python3 "$here/synthetic.py" "${bins[@]}"
