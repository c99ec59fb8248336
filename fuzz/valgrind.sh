#!/usr/bin/env bash
# Runs fuzz/valgrind-workload.R under valgrind against the installed package
# (set R_LIBS to choose the library). Fails on any invalid access, use of
# uninitialised memory or definitely lost block, and prints the summary.
# Usage: fuzz/valgrind.sh [LOGFILE]
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
log=${1:-$(mktemp)}
set +e
nice -n 19 R -d "valgrind --error-exitcode=3 --leak-check=full --errors-for-leak-kinds=definite \
  --track-origins=yes --log-file=$log" --vanilla --no-echo -f "$here/valgrind-workload.R"
status=$?
set -e
grep -E "ERROR SUMMARY|definitely lost|indirectly lost|Invalid|uninitialised" "$log" || true
if [ "$status" != 0 ]; then
  echo "valgrind run failed (status $status); log: $log" >&2
  exit 1
fi
