#!/bin/sh
# pan-bench.sh [BUILD_DIR]: times regdiag's pan against the one-node-at-a-time
# reference in every variant this processor can run (built by the regdiag
# folder into BUILD_DIR/bench/<variant>/pan_bench; default BUILD_DIR is build).
root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$root/build}
status=0
for v in baseline avx2 avx512; do
  if ! "$build/tools/cpu-check" "$v"; then
    echo "variant $v: skipped, this processor cannot run it"
    continue
  fi
  "$build/bench/$v/pan_bench" || status=1
done
exit $status
