#!/usr/bin/env bash
# Builds the libFuzzer targets with AddressSanitizer and UndefinedBehaviorSanitizer.
# Usage: fuzz/build.sh [OUTDIR]   (default: fuzz/bin). Needs clang-14 with
# libclang-rt-14-dev, and R's headers and shared library (r-base-dev).
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
out=${1:-$here/bin}
mkdir -p "$out"
CXX=${CXX:-clang++-14}
R_HOME=$(R RHOME)
R_INCLUDE=$(Rscript -e 'cat(R.home("include"))')
flags=(-std=c++17 -g -O1 -fno-omit-frame-pointer
  -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=all
  -I"$R_INCLUDE")
# The line reader uses R's checked allocators: link libR (the name order
# targets need nothing of R, and the link costs them nothing).
libs=(-L"$R_HOME/lib" -lR -Wl,-rpath,"$R_HOME/lib")
targets=${FUZZ_TARGETS:-"split_fields line_reader parse_int name_compare name_lookup"}
for t in $targets; do
  if [ ! -f "$here/$t.cpp" ]; then
    echo "skipping $t: no source" >&2
    continue
  fi
  echo "building $t"
  "$CXX" "${flags[@]}" "$here/$t.cpp" -o "$out/$t" "${libs[@]}"
done
