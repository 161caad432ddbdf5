#!/usr/bin/env bash
# cmake_build.sh WHO DIR [CMAKE OPTIONS...] - configure and build DIR from this tree
# with one job per core, saying what it does on one line that grows as the build
# goes:
#
#   WHO: configuring DIR, building with 15 jobs: 10% 20% ... 100%, done in 14 s
#
# What cmake and the compiler say on stderr (errors, warnings) comes after that
# line; the exit status is that of cmake (0 when everything was built).
set -euo pipefail
who=$1
dir=$2
shift 2
root=$(cd "$(dirname "$0")/.." && pwd)
jobs=$(nproc 2>/dev/null || echo 2)
start=$SECONDS
said=$(mktemp)
trap 'rm -f "$said"' EXIT
failed() { echo; cat "$said" >&2; exit 1; }
printf '%s: configuring %s' "$who" "$dir"
cmake -S "$root" -B "$dir" "$@" >/dev/null 2>"$said" || failed
printf ', building with %d jobs:' "$jobs"
# make's progress lines start with [ NN%]: a mark at each tenth
cmake --build "$dir" -j "$jobs" 2>>"$said" | awk '
  match($0, /^\[ *[0-9]+%\]/) {
    p = substr($0, 2, RLENGTH - 3) + 0
    if (p >= next_mark) { printf " %d%%", p; fflush(); next_mark = int(p / 10) * 10 + 10 }
  }' || failed
printf ', done in %d s\n' $((SECONDS - start))
cat "$said" >&2
