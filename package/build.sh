#!/usr/bin/env bash
# build.sh [OUTDIR] - the Octave package keysift-VERSION.tar.gz, from this repository.
#
# Lays out keysift/ as Octave packages are: DESCRIPTION, INDEX, COPYING,
# pre_install.m (which says what pkg install is about to compile);
# inst/ with the toolbox functions (toolbox/*.m, toolbox/private/), the modules'
# help texts (NAME/NAME.m) and the sample photographs; src/ with the Makefile of
# package/src and copies of the module sources (NAME/NAME.cpp) and of the common/
# files they build from, taken now from the working tree. "pkg install" then
# compiles the modules with mkoctfile. Writes OUTDIR/keysift-VERSION.tar.gz
# (OUTDIR: the repository's root by default) and prints its path.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/.." && pwd)
outdir=${1:-$root}
mkdir -p "$outdir"
outdir=$(cd "$outdir" && pwd)

version=$(sed -n 's/^Version: *//p' "$here/DESCRIPTION")
modules="gaussblur peakfind keyfit keyangle keysig keypair"
for m in $modules; do
  if [ ! -f "$root/$m/$m.cpp" ]; then
    echo "package/build.sh: $m/$m.cpp is missing; the package needs all six modules" >&2
    exit 1
  fi
done

stage=$(mktemp -d)
trap 'rm -rf "$stage"' EXIT
pkg="$stage/keysift"
mkdir -p "$pkg/inst/private" "$pkg/src"
cp "$here/DESCRIPTION" "$here/INDEX" "$here/COPYING" "$here/pre_install.m" "$pkg/"
for f in "$root"/toolbox/*.m; do
  case "$(basename "$f")" in blurdemo.m) continue ;; esac
  cp "$f" "$pkg/inst/"
done
cp "$root"/toolbox/private/*.m "$pkg/inst/private/"
cp "$root/data/coffee.png" "$root/data/chelsea.png" "$pkg/inst/"
cp "$here/src/Makefile" "$pkg/src/"
for m in $modules; do
  cp "$root/$m/$m.cpp" "$root/$m"/*.h "$pkg/src/"
  if [ -f "$root/$m/$m.m" ]; then cp "$root/$m/$m.m" "$pkg/inst/"; fi
done
# the native toolbox parts: NAME/NAME.cpp and its header, built as the mex files
# whose help texts are NAME/*.m
for n in keyverify keyimagepairs keymosaic; do
  cp "$root/$n/$n.cpp" "$root/$n/$n.h" "$pkg/src/"
  cp "$root/$n"/*.m "$pkg/inst/"
done
# keyverify's core is in rooms: kv_*.cpp and their private header
cp "$root"/keyverify/kv_*.cpp "$root/keyverify/kv_internal.h" "$pkg/src/"
# keymatch's core: its gateway, engine, header and help text (it calls keypair's
# core and common's pool and limits, copied here too)
cp "$root"/keymatch/*.cpp "$root/keymatch/keymatch.h" "$pkg/src/"
cp "$root/keymatch/keymatch_core.m" "$pkg/inst/"
# the native engine: its gateway, its files (ke_*), headers and help text
cp "$root"/keyextract/*.cpp "$root"/keyextract/*.h "$pkg/src/"
cp "$root/keyextract/keyextract.m" "$pkg/inst/"
cp "$root/common/mexutils.cpp" "$root/common/mexutils.h" "$root/common/mexsize.h" "$root/common/ks_rng.h" "$root/common/ks_target.h" "$root/common/ks_exp.h" \
   "$root/common/ks_pool.cpp" "$root/common/ks_pool.h" "$root/common/ks_limits.cpp" "$root/common/ks_limits.h" \
   "$root/common/ks_refusal.h" \
   "$root/common/mexversion.cpp" "$root/common/mex.map" "$pkg/src/"

tarball="$outdir/keysift-$version.tar.gz"
tar -C "$stage" -czf "$tarball" keysift
echo "$tarball"
