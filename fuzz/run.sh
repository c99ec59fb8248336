#!/usr/bin/env bash
# Builds the fuzz targets, writes their seed corpora and runs each target for
# FUZZ_SECONDS seconds (default 60), one after the other, under nice. Prints
# libFuzzer's final statistics per target and fails on the first crash.
# Usage: fuzz/run.sh [WORKDIR]   (default: a temporary folder)
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
work=${1:-$(mktemp -d)}
seconds=${FUZZ_SECONDS:-60}
"$here/build.sh" "$work/bin"
Rscript "$here/seeds.R" "$work/seeds"
for bin in "$work"/bin/*; do
  t=$(basename "$bin")
  mkdir -p "$work/corpus/$t" "$work/artifacts/$t"
  seeds=()
  [ -d "$work/seeds/$t" ] && seeds=("$work/seeds/$t")
  echo "== fuzz $t for ${seconds}s"
  set +e
  nice -n 19 "$bin" -max_total_time="$seconds" -print_final_stats=1 \
    -artifact_prefix="$work/artifacts/$t/" "$work/corpus/$t" "${seeds[@]}" \
    >"$work/$t.log" 2>&1
  status=$?
  set -e
  grep -E "DONE +cov|^stat::" "$work/$t.log" || true
  if [ "$status" != 0 ]; then
    tail -n 40 "$work/$t.log" >&2
    echo "fuzz target $t failed; reproducer in $work/artifacts/$t/" >&2
    exit 1
  fi
done
