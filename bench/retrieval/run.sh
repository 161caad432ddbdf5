#!/usr/bin/env bash
# run.sh [OUTDIR] - the retrieval benchmark of keyimagepairs: recall of the true
# pairs, number of pairs and time, against the time of matching every pair.
#
# The collection (collection.py): one photograph of each of 49 subjects from the
# sample images of Debian's python3-skimage and opencv-doc packages (fetched with
# apt-get download into $KEYSIFT_BENCH_CACHE, build-bench/scenes by default, and
# unpacked there; nothing is installed), five views of each (turned, scaled,
# cropped, blurred, noised), shuffled: 245 images. keybatch('extract') writes their
# features with keyextract's defaults (uint8 descriptors) into OUTDIR/features;
# retrieval_side.m then times keyimagepairs ('retrieval', K = 3, 5 and 10, all
# threads and one; medians of $KEYSIFT_BENCH_REPEAT runs, 3) on the descriptors in
# memory and keymatch (its defaults, all threads) on $KEYSIFT_BENCH_MATCH_PAIRS pairs
# drawn at random (1000; "all" matches every pair), whose mean time per pair times
# the number of pairs is the time of matching every pair. The table goes to
# OUTDIR/table.md. The modules are built for this processor in build-bench/ (or
# $KEYSIFT_BENCH_BUILD).
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
build=${KEYSIFT_BENCH_BUILD:-$root/build-bench}
cache=${KEYSIFT_BENCH_CACHE:-$build/scenes}
out=${1:-$(mktemp -d)}
mkdir -p "$out" "$cache"
cache=$(cd "$cache" && pwd)

/usr/bin/python3 -c "import cv2" 2>/dev/null || bash "$root/tests/apt_install.sh" python3-opencv
cmake -S "$root" -B "$build" -DKEYSIFT_NATIVE=ON >/dev/null
cmake --build "$build" -j "$(nproc 2>/dev/null || echo 2)" >/dev/null

# the sample images of the two packages, unpacked from their .deb files
for pkg in python3-skimage opencv-doc; do
  if ! ls "$cache"/"$pkg"_*.deb >/dev/null 2>&1; then
    (cd "$cache" && apt-get download -qq "$pkg" 2>/dev/null) || {
      apt-get update -qq >/dev/null 2>&1 || true
      (cd "$cache" && apt-get download -qq "$pkg")
    }
  fi
  if [ ! -d "$cache/$pkg/usr" ]; then
    mkdir -p "$cache/$pkg"
    dpkg-deb --fsys-tarfile "$(ls "$cache"/"$pkg"_*.deb | head -1)" \
      | tar -x -C "$cache/$pkg" --wildcards './usr/lib/python3/dist-packages/skimage/data/*' \
                                            './usr/share/doc/opencv-doc/examples/*' 2>/dev/null || true
  fi
done
if [ ! -f "$out/truth.txt" ]; then
  /usr/bin/python3 "$here/collection.py" "$out" "$cache" 2> >(grep -v "^libpng warning" >&2)
fi
octave-cli --no-gui --norc --quiet --no-history --eval \
  "addpath('$here'); addpath('$root/toolbox'); addpath('$build/mex'); retrieval_side('$out', ${KEYSIFT_BENCH_REPEAT:-3}, '${KEYSIFT_BENCH_MATCH_PAIRS:-1000}');" \
  2> >(grep -v "ignoring const execution_exception" >&2) | tee "$out/table.md"
echo "bench/retrieval: images, features and table.md are in $out"
