#!/usr/bin/env bash
# run.sh demo|test|bench|build|package - set up what is missing, build, and run.
#
#   demo     the main job, in GNU Octave: keydemo matches coffee.png against a
#            turned and scaled view of itself, prints a summary, writes matches.png
#   package  the Octave package keysift-VERSION.tar.gz (pkg install compiles it)
#   test   every test: harness (GoogleTest), Octave, exports, the harness again
#          under AddressSanitizer and UBSan, and a short fuzz of every module
#          (KEYSIFT_FUZZ_SECONDS, 60 by default; 0 skips it)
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
    echo "run.sh: installing ${missing[*]}"
    local sudo=""
    [ "$(id -u)" -eq 0 ] || sudo=sudo
    $sudo apt-get update -qq
    DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
  fi
}

setup() {
  need_packages cmake make g++ libgtest-dev octave liboctave-dev python3 "$@"
}

build() {  # build DIR [cmake options]
  local dir=$1; shift
  cmake -S "$root" -B "$dir" "$@" >/dev/null
  cmake --build "$dir" -j "$jobs" >/dev/null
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
    octave-cli --no-gui --norc --quiet --eval \
      "addpath('$root/build/mex'); addpath('$root/toolbox'); keydemo('$root/data/coffee.png', '$root/matches.png');" \
      2> >(grep -v "ignoring const execution_exception" >&2)
    ;;
  package)
    setup
    bash "$root/package/build.sh" "$root"
    echo "run.sh: install it in Octave with: pkg install keysift-$(sed -n 's/^Version: *//p' "$root/package/DESCRIPTION").tar.gz; pkg load keysift"
    ;;
  test)
    setup
    build build
    (cd build && ctest --output-on-failure -j "$jobs")
    echo "run.sh: scripts/batch.sh as a Slurm array job on a one-node cluster (tests/slurm_test.sh)"
    bash tests/slurm_test.sh "$root/build/mex"
    echo "run.sh: the harness tests again under AddressSanitizer and UBSan"
    build build-asan -DKEYSIFT_SANITIZE=ON
    (cd build-asan && ASAN_OPTIONS=detect_leaks=1 ctest --output-on-failure -j "$jobs" -L harness)
    if [ "${KEYSIFT_FUZZ_SECONDS:-60}" != 0 ]; then
      need_packages clang libclang-rt-14-dev
      echo "run.sh: fuzzing every module for ${KEYSIFT_FUZZ_SECONDS:-60} s"
      bash scripts/fuzz.sh "${KEYSIFT_FUZZ_SECONDS:-60}"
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
