#!/usr/bin/env bash
# readme_parts.sh MEXDIR - the README's count of the MEX files ("eight MEX files in
# `build/mex`") is the number the build made in MEXDIR, so that it is brought up to
# date when a part is added.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
mexdir=$1
words=(zero one two three four five six seven eight nine ten eleven twelve thirteen fourteen
       fifteen sixteen seventeen eighteen nineteen twenty)
built=$(find "$mexdir" -maxdepth 1 -name '*.mex' | wc -l)
said=$(grep -o '[a-z]* MEX files in `build/mex`' "$root/README.md" | head -n 1 | cut -d ' ' -f 1)
[ -n "$said" ] || { echo "readme_parts: the README does not say how many MEX files build/mex holds"; exit 1; }
if [ "$said" != "${words[$built]:-$built}" ]; then
  echo "readme_parts: the README says $said MEX files in build/mex, the build made $built:" \
       "$(cd "$mexdir" && ls -- *.mex | tr '\n' ' ')"
  exit 1
fi
echo "readme_parts: the README's $said MEX files are the $built the build made"
