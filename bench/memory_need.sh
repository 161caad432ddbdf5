#!/usr/bin/env bash
# memory_need.sh [BUILD] - keyextract's memory need against what a call takes, for
# the large cases the tests leave out: each case in a process of its own (the
# harness test binary's MemoryChild.OneCase, as tests/test_keyextract.cpp runs the
# small ones), printing the need for the frames made, the growth of the address
# space (VmPeak) and of the resident memory (VmHWM), the outputs and the host's
# copy of them included.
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
