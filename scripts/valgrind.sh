#!/usr/bin/env bash
# valgrind.sh [NAME...] - memcheck over the Octave-level tests: each tests/octave/NAME_tests.m
# runs through tests/octave/run_tests.m in octave-cli under valgrind, all of them at once.
# The modules are built as shipped (-O3) with debug information added, in build-valgrind/
# (KEYSIFT_VALGRIND_DIR names another). By default the six modules' tests and the bad-input
# table run; a run takes about ten minutes with a core per test.
#
# Octave's own findings are suppressed: leaks of its start-up, of its class manager, of
# thread stacks, and of the dimension buffer it allocates inside mxGetDimensions and
# mxGetNumberOfDimensions for an input array and never frees. The modules' symbols are
# kept after Octave unloads them, so a leak found at exit still shows our frames. Every other error is counted, and an error
# whose stack holds a frame of one of our .mex files is ours: those are printed with their
# stacks. Exits non-zero when a test fails or any error is ours.
#
# valgrind.sh --corpus [NAME...] instead replays each module's fuzz corpus (build-fuzz/corpus/
# NAME, left by scripts/fuzz.sh) through its fuzz driver built without sanitizers, under
# memcheck: reads of memory never written, which AddressSanitizer does not see.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
dir=${KEYSIFT_VALGRIND_DIR:-$root/build-valgrind}
corpus=0
if [ "${1:-}" = --corpus ]; then corpus=1; shift; fi
names=("$@")
[ ${#names[@]} -gt 0 ] || names=(gaussblur peakfind keyfit keyangle keysig keypair badinput)

missing=()
packages=(valgrind octave liboctave-dev cmake make g++ python3)
[ $corpus = 0 ] || packages=(valgrind clang libclang-rt-14-dev)
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  sudo=""
  [ "$(id -u)" -eq 0 ] || sudo=sudo
  $sudo apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi

if [ $corpus = 1 ]; then
  [ $# -gt 0 ] || names=(gaussblur peakfind keyfit keyangle keysig keypair)
  mkdir -p "$dir/corpus-replay"
  status=0
  for name in "${names[@]}"; do
    bin=$dir/corpus-replay/fuzz_$name
    clang++ -std=c++17 -gdwarf-4 -O1 -ffp-contract=off -fno-fast-math -fsanitize=fuzzer \
      -I"$root/common/host" -I"$root/common" "$root/tests/fuzz/fuzz_$name.cpp" "$root/$name/$name.cpp" \
      "$root/common/harness.cpp" "$root/common/mexutils.cpp" -o "$bin"
    (valgrind --tool=memcheck --error-limit=no --num-callers=30 --track-origins=yes --error-exitcode=99 \
       "$bin" -runs=0 -rss_limit_mb=0 -detect_leaks=0 "$root/build-fuzz/corpus/$name" \
       >"$dir/corpus-replay/$name.log" 2>&1) || true
    errors=$(sed -n 's/.*ERROR SUMMARY: \([0-9]*\) errors.*/\1/p' "$dir/corpus-replay/$name.log" | tail -1)
    runs=$(sed -n 's/^Done \([0-9]*\) runs.*/\1/p' "$dir/corpus-replay/$name.log" | tail -1)
    printf 'valgrind corpus %-10s %6s argument lists, %s errors\n' "$name" "${runs:-?}" "${errors:-?}"
    [ "${errors:-1}" = 0 ] || status=1
  done
  exit $status
fi

cmake -S "$root" -B "$dir" -DCMAKE_BUILD_TYPE=Release -DCMAKE_CXX_FLAGS=-g >/dev/null
cmake --build "$dir" -j 4 --target gaussblur_mex peakfind_mex keyfit_mex keyangle_mex keysig_mex keypair_mex \
  >/dev/null

supp=$dir/octave.supp
cat >"$supp" <<'EOF'
{
   octave-start-up-leaks
   Memcheck:Leak
   match-leak-kinds: definite,possible
   ...
   fun:_ZN6octave11interpreterC*
}
{
   octave-class-manager-leaks
   Memcheck:Leak
   match-leak-kinds: definite,possible
   ...
   fun:_ZN6octave12cdef_managerC*
}
{
   octave-dims-buffer-of-an-input-array
   Memcheck:Leak
   match-leak-kinds: definite,possible
   fun:malloc
   fun:_ZN7mxArray6mallocEm
   fun:_ZNK20mxArray_octave_value14get_dimensionsEv
}
{
   thread-stacks-of-worker-threads
   Memcheck:Leak
   match-leak-kinds: possible
   ...
   fun:_dl_allocate_tls
   ...
   fun:pthread_create*
}
EOF

start=$(date +%s)
pids=()
for name in "${names[@]}"; do
  test_file=$root/tests/octave/${name}_tests.m
  [ -f "$test_file" ] || { echo "valgrind.sh: no $test_file" >&2; exit 2; }
  rm -f "$dir/vg-$name.xml"
  (cd "$dir" && exec valgrind --tool=memcheck --leak-check=full --show-leak-kinds=definite,possible \
      --errors-for-leak-kinds=definite,possible --error-limit=no --num-callers=60 --track-origins=yes --keep-debuginfo=yes \
      --suppressions="$supp" --xml=yes --xml-file="$dir/vg-$name.xml" \
      octave-cli --no-gui --norc --quiet --no-history "$root/tests/octave/run_tests.m" "$dir/mex" "$test_file") \
    >"$dir/vg-$name.log" 2>&1 &
  pids+=($!)
done
status=0
for i in "${!pids[@]}"; do
  wait "${pids[$i]}" || { echo "valgrind.sh: ${names[$i]}_tests.m failed"; status=1; }
done
echo "valgrind.sh: $(( $(date +%s) - start )) s"

python3 - "$dir" "${names[@]}" <<'EOF' || status=1
import sys, re, xml.etree.ElementTree as ET
dir, names = sys.argv[1], sys.argv[2:]
ours_total = 0
for name in names:
    log = open(f"{dir}/vg-{name}.log", errors="replace").read()
    passed = re.findall(r"(\d+ of \d+ tests passed)", log)
    root = ET.parse(f"{dir}/vg-{name}.xml").getroot()
    errors = root.findall("error")
    suppressed = sum(int(s.findtext("count")) for s in root.findall("suppcounts/pair"))
    ours = []
    for e in errors:
        frames = e.find("stack").findall("frame")
        if any((f.findtext("obj") or "").startswith(f"{dir}/mex/") for f in frames):
            ours.append(e)
    ours_total += len(ours)
    print(f"valgrind {name + '_tests.m':20s} {passed[-1] if passed else 'no result':24s} "
          f"errors {len(errors):3d}, in our code {len(ours):3d}, suppressed (Octave) {suppressed}")
    for e in ours:
        what = e.findtext("what") or e.findtext("xwhat/text")
        print(f"  {e.findtext('kind')}: {what}")
        for f in e.find("stack").findall("frame")[:12]:
            where = f.findtext("file")
            where = f"{where}:{f.findtext('line')}" if where else f.findtext("obj")
            print(f"    {f.findtext('fn') or '?'} ({where})")
print(f"valgrind: {ours_total} errors in our code")
sys.exit(1 if ours_total else 0)
EOF
exit $status
