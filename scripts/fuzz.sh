#!/usr/bin/env bash
# fuzz.sh [SECONDS | -runs=N] - build the fuzzers (clang, libFuzzer, ASan, UBSan) and run
# every module's fuzzer in parallel from its seed corpus. Prints, per module, the argument
# lists tried, then one line with the verdict; exits non-zero when any fuzzer found a
# crash, a sanitizer report, a leak or a broken promise (the failing input is kept in
# build-fuzz/findings/). KEYSIFT_FUZZ_DIR names
# another build directory, so a long run can go on while the fuzzers are rebuilt.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
limit=${1:-60}
case "$limit" in
  -runs=*) stop="$limit" ;;
  *) stop="-max_total_time=$limit" ;;
esac
dir=${KEYSIFT_FUZZ_DIR:-$root/build-fuzz}
bash "$root/scripts/cmake_build.sh" fuzz "$dir" -DCMAKE_CXX_COMPILER=clang++ -DKEYSIFT_FUZZ=ON
mkdir -p "$dir/findings"
pids=()
names=()
for f in "$dir"/fuzz_*; do
  [ -x "$f" ] || continue
  name=$(basename "$f" | sed 's/^fuzz_//')
  corpus=$dir/corpus/$name
  mkdir -p "$corpus"
  FUZZ_WRITE_SEEDS=$corpus "$f" -runs=0 "$corpus" >/dev/null 2>&1 || true
  "$f" "$stop" -rss_limit_mb=4096 -timeout=20 -print_final_stats=1 \
       -artifact_prefix="$dir/findings/$name-" "$corpus" >"$dir/$name.log" 2>&1 &
  pids+=($!)
  names+=("$name")
done
status=0
clean=0
total=0
bad=()
for i in "${!pids[@]}"; do
  name=${names[$i]}
  if wait "${pids[$i]}"; then result=clean; clean=$((clean + 1)); else result=FAILED; status=1; bad+=("$name"); fi
  runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$dir/$name.log" | tail -1)
  total=$((total + ${runs:-0}))
  printf 'fuzz %-10s %12s argument lists  %s\n' "$name" "${runs:-?}" "$result"
  [ "$result" = clean ] || tail -40 "$dir/$name.log"
done
if [ "$status" -eq 0 ]; then
  echo "fuzz: all ${#names[@]} fuzzers clean, $total argument lists"
else
  echo "fuzz: FAILED: ${bad[*]} (${clean} of ${#names[@]} clean; the failing inputs are in $dir/findings/)"
fi
exit $status
