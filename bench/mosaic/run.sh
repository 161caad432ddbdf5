#!/usr/bin/env bash
# run.sh [OUTDIR] - keymosaic against OpenCV's stitcher on the same views: time and
# the mosaic's size, medians of $KEYSIFT_BENCH_REPEAT (3) runs, interleaved.
#
# The views (make_views.py): ten of 1600 x 1200 pixels (1.9 MP) from a camera that
# turns by 14 degrees from one to the next, looking at a picture on a cylinder made
# of the sample photographs of data/ and the scenes of the quality benchmark
# (bench/quality/scenes.sh: Debian's python3-skimage and opencv-doc sample images,
# fetched with apt-get download into $KEYSIFT_BENCH_CACHE, build-bench/scenes by
# default; nothing is installed). keymosaic runs with 'Blend', 'multiband' and its
# defaults ('auto' projection, all threads); OpenCV's cv2.Stitcher in PANORAMA mode
# with its defaults (multi-band blending, gain compensation, spherical warp, all
# threads), each run in a process of its own and timed on the stitching call alone.
# keymosaic runs with 'feather' too. The mosaics are written to OUTDIR
# (keysift-multiband.png, keysift-feather.png, opencv.png) and the table to
# OUTDIR/table.md. The modules are built for this processor in build-bench/ (or
# $KEYSIFT_BENCH_BUILD).
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
build=${KEYSIFT_BENCH_BUILD:-$root/build-bench}
cache=${KEYSIFT_BENCH_CACHE:-$build/scenes}
repeat=${KEYSIFT_BENCH_REPEAT:-3}
out=${1:-$(mktemp -d)}
mkdir -p "$out" "$cache"
out=$(cd "$out" && pwd)

/usr/bin/python3 -c "import cv2" 2>/dev/null || bash "$root/tests/apt_install.sh" python3-opencv
cmake -S "$root" -B "$build" -DKEYSIFT_NATIVE=ON >/dev/null
cmake --build "$build" -j "$(nproc 2>/dev/null || echo 2)" >/dev/null

mapfile -t scenes < <(bash "$root/bench/quality/scenes.sh" "$cache/png" "$cache")
/usr/bin/python3 "$here/make_views.py" "$out/views" "$root/data/coffee.png" "${scenes[@]}" "$root/data/chelsea.png"

ks=()
kf=()
cv=()
side() {  # side BLEND: one keymosaic run, its line printed
  octave-cli --no-gui --norc --quiet --no-history "$here/keysift_side.m" "$build/mex" "$root/toolbox" "$out/views" \
    "$out/keysift-$1.png" "$1" 2>/dev/null
}
for i in $(seq "$repeat"); do
  line=$(side multiband)
  echo "$line"
  ks+=("$(echo "$line" | awk '/^keysift/ {print $2}')")
  ksize=$(echo "$line" | awk '/^keysift/ {print $3 " x " $4 " (" $5 ")"}')
  line=$(side feather)
  echo "$line"
  kf+=("$(echo "$line" | awk '/^keysift/ {print $2}')")
  line=$(/usr/bin/python3 "$here/opencv_side.py" "$out/views" "$out/opencv.png")
  echo "$line"
  cv+=("$(echo "$line" | awk '{print $2}')")
  csize=$(echo "$line" | awk '{print $3 " x " $4 " (" $5 ")"}')
done
median() { printf '%s\n' "$@" | sort -g | awk '{a[NR] = $1} END {print (NR % 2) ? a[(NR + 1) / 2] : (a[NR / 2] + a[NR / 2 + 1]) / 2}'; }
{
  echo "| stitcher | time (s), median of $repeat | mosaic (rows x cols) |"
  echo "|---|---|---|"
  echo "| keymosaic, 'multiband' | $(median "${ks[@]}") | $ksize |"
  echo "| keymosaic, 'feather' | $(median "${kf[@]}") | $ksize |"
  echo "| OpenCV Stitcher (PANORAMA) | $(median "${cv[@]}") | $csize |"
  echo
  echo "load: $(uptime | sed 's/.*load average: //')"
} | tee "$out/table.md"
