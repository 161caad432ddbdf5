#!/usr/bin/env bash
# check_exports.sh MODULE.mex - the module exports exactly mexFunction and mexVersion,
# both in the version node MEX, and names itself (its soname) by its file name.
set -eu
f=$1
name=$(basename "$f")
syms=$(readelf --dyn-syms -W "$f" | awk '$1 ~ /^[0-9]+:$/ && $7 != "UND" && $7 != "ABS" && $5 != "LOCAL" {print $8}' | sort -u)
expect=$(printf 'mexFunction@@MEX\nmexVersion@@MEX')
if [ "$syms" != "$expect" ]; then
  echo "unexpected exported symbols in $name:"; echo "$syms"; exit 1
fi
soname=$(readelf -d "$f" | sed -n 's/.*(SONAME).*\[\(.*\)\]/\1/p')
if [ "$soname" != "$name" ]; then
  echo "soname of $name is '$soname'"; exit 1
fi
echo "$name exports: $(echo $syms); soname $soname"
