#!/usr/bin/env bash
# run.sh demo|test|bench|build|package - set up what is missing, build, and run.
#
#   demo     the main job, in GNU Octave: keydemo matches coffee.png against a
#            turned and scaled view of itself, prints a summary, writes matches.png
#   package  the Octave package keysift-VERSION.tar.gz (pkg install compiles it)
#   test   every test: harness (GoogleTest), Octave, exports, the harness again
#          under AddressSanitizer and UBSan, and a short fuzz of every module
#          (KEYSIFT_FUZZ_SECONDS, 60 by default; 0 skips it); the last line says
#          what passed, or which step failed
#   bench  the benchmarks, built for this machine's processor: each module's own,
#          then every module beside its peer (bench/compare.py)
#   build  only configure and build (build/, modules in build/mex)
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
jobs=$(nproc 2>/dev/null || echo 2)

need_packages() {
  local missing=()
  for p in "$@"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
  done
  if [ ${#missing[@]} -gt 0 ]; then
    echo "run.sh: installing ${missing[*]} with apt-get (a few minutes on a fresh machine)"
    local sudo=""
    [ "$(id -u)" -eq 0 ] || sudo=sudo
    $sudo apt-get update -qq
    DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
  fi
}

setup() {
  need_packages cmake make g++ libgtest-dev octave liboctave-dev python3 "$@"
}

# "N tests passed (K skipped)" from the summary of a ctest run's output in FILE.
ctest_counts() {
  local n skipped
  n=$(sed -n 's/^[0-9]*% tests passed, 0 tests failed out of \([0-9]*\)$/\1/p' "$1")
  skipped=$(grep -c '(Skipped)$' "$1" || true)
  if [ "$skipped" -gt 0 ]; then
    echo "$((n - skipped)) of $n tests passed, $skipped skipped"
  else
    echo "$n of $n tests passed"
  fi
}

# The last line of run.sh test: what passed, or the step that failed and what
# had passed before it (PASSED, STEP).
test_summary() {
  local status=$? list
  list=$(printf '%s; ' "${passed[@]}")
  list=${list%; }
  if [ "$status" -eq 0 ]; then
    echo "run.sh: test PASSED: $list"
  else
    echo "run.sh: test FAILED in $step (exit status $status); passed before it: ${list:-nothing}"
  fi
}

build() {  # build DIR [cmake options], saying how far it got
  bash "$root/scripts/cmake_build.sh" run.sh "$@"
}

case "${1:-}" in
  build)
    setup
    build build
    ;;
  demo)
    setup
    build build
    cd "$root"
    # --no-history: Debian's Octave 7.3 otherwise ends with an error line where it
    # cannot save the history (~/.local/share/octave missing), though all went well
    octave-cli --no-gui --norc --quiet --no-history --eval \
      "addpath('$root/build/mex'); addpath('$root/toolbox'); keydemo('$root/data/coffee.png', '$root/matches.png');"
    ;;
  package)
    setup
    bash "$root/package/build.sh" "$root"
    echo "run.sh: install it in Octave with: pkg install keysift-$(sed -n 's/^Version: *//p' "$root/package/DESCRIPTION").tar.gz; pkg load keysift"
    ;;
  test)
    # Each step adds what it showed to PASSED; the last line says all of it, or
    # which step failed and what had passed before it.
    passed=()
    step="setting up and building"
    trap test_summary EXIT
    setup
    build build
    step="ctest"
    (cd build && ctest --output-on-failure -j "$jobs") | tee build/run-test-ctest.log
    passed+=("ctest: $(ctest_counts build/run-test-ctest.log)")
    step="the Slurm test"
    echo "run.sh: scripts/batch.sh as a Slurm array job on a one-node cluster (tests/slurm_test.sh)"
    bash tests/slurm_test.sh "$root/build/mex" | tee build/run-test-slurm.log
    if grep -q '^slurm_test: SKIPPED' build/run-test-slurm.log; then
      passed+=("the Slurm test skipped (the cluster cannot start here)")
    else
      passed+=("the Slurm array job")
    fi
    step="the harness tests under AddressSanitizer and UBSan"
    echo "run.sh: the harness tests again under AddressSanitizer and UBSan"
    build build-asan -DKEYSIFT_SANITIZE=ON
    (cd build-asan && ASAN_OPTIONS=detect_leaks=1 ctest --output-on-failure -j "$jobs" -L harness) \
      | tee build-asan/run-test-ctest.log
    passed+=("ASan/UBSan: $(ctest_counts build-asan/run-test-ctest.log)")
    if [ "${KEYSIFT_FUZZ_SECONDS:-60}" != 0 ]; then
      step="fuzzing"
      need_packages clang libclang-rt-14-dev
      echo "run.sh: fuzzing every module for ${KEYSIFT_FUZZ_SECONDS:-60} s"
      bash scripts/fuzz.sh "${KEYSIFT_FUZZ_SECONDS:-60}" | tee build/run-test-fuzz.log
      passed+=("$(tail -n 1 build/run-test-fuzz.log) in ${KEYSIFT_FUZZ_SECONDS:-60} s")
    else
      passed+=("no fuzzing (KEYSIFT_FUZZ_SECONDS=0)")
    fi
    ;;
  bench)
    setup python3-opencv python3-numpy
    build build-bench -DKEYSIFT_NATIVE=ON -DKEYSIFT_OCTAVE=ON
    for b in build-bench/bench_*; do
      [ "$(basename "$b")" = bench_replay ] || { "$b"; echo; }
    done
    /usr/bin/python3 bench/compare.py build-bench
    ;;
  *)
    echo "usage: scripts/run.sh demo|test|bench|build|package" >&2
    exit 2
    ;;
esac
