#!/usr/bin/env bash
# memory_need.sh [BUILD] - the memory need of keyextract, keyimagepairs_core and
# keymosaic_core against what a call takes, for the large cases the tests leave
# out: each case in a process of its own (the harness test binaries' MemoryChild
# tests, as tests/test_keyextract.cpp, test_keyimagepairs.cpp and
# test_keymosaic.cpp run the small ones), printing the need (for keyextract, for
# the frames made), the growth of the address space (VmPeak) and of the resident
# memory (VmHWM), the outputs included.
set -euo pipefail
build=${1:-$(dirname "$0")/../build}
bin=$build/test_keyextract
[ -x "$bin" ] || { echo "memory_need.sh: $bin not built (bash scripts/run.sh build)" >&2; exit 1; }
printf '| case | threads | class | frames | need (MB) | VmPeak growth (MB) | VmHWM growth (MB) |\n|---|---|---|---|---|---|---|\n'
for c in "blobs 3000 4000 1 0 0" "blobs 3000 4000 15 0 0" "blobs 3000 4000 15 2 0" \
         "blobs 6000 8400 1 0 0" "blobs 6000 8400 15 2 0" "texture 2000 2000 15 0 0" \
         "given 100 100 15 0 2000000" "given 100 100 15 2 2000000"; do
  line=$(KS_MEMORY_CASE="$c" "$bin" --gtest_filter=MemoryChild.OneCase | grep '^need' || true)
  read -r kind M N t cls _ <<<"$c"
  names=(double single uint8)
  awk -v k="$kind $M x $N" -v t="$t" -v c="${names[$cls]}" '{printf "| %s | %s | %s | %d | %.0f | %.0f | %.0f |\n", k, t, c, $8, $2/1e6, $4/1e6, $6/1e6}' <<<"$line"
done

# "need N vm V rss R slack S" of a child as a row of a table: its case and the MB.
growth_row() {
  awk -v c="$1" '/^need/ {printf "| %s | %.0f | %.0f | %.0f |\n", c, $2/1e6, $4/1e6, $6/1e6}'
}
printf '\n| keyimagepairs_core case | need (MB) | VmPeak growth (MB) | VmHWM growth (MB) |\n|---|---|---|---|\n'
for c in "train 128 2000000 0 1" "train 128 2000000 0 15" "words 128 2000000 5 15" \
         "rank 200000 100 50 15" "rank 5000 5000 4999 15" "sequential 100000 5000 0 1"; do
  KI_MEMORY_CASE="$c" "$build/test_keyimagepairs" --gtest_filter=KeyImagePairsMemoryChild.OneCase | growth_row "$c"
done
printf '\n| keymosaic_core case | need (MB) | VmPeak growth (MB) | VmHWM growth (MB) |\n|---|---|---|---|\n'
for c in "warp 6000 8000 3 15" "reduce 6000 8000 3 15" "expand 3000 4000 3 15" "feather 6000 8000 3 15" \
         "multiband 6000 8000 3 15" "multiband 6000 8000 1 1"; do
  KMO_MEMORY_CASE="$c" "$build/test_keymosaic" --gtest_filter=KeyMosaicMemoryChild.OneCase | growth_row "$c"
done
