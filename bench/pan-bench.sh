#!/bin/sh
# pan-bench.sh [BUILD_DIR]: times regdiag's pan in every variant this processor
# can run against a bound that each variant's benchmark measures on this machine
# in the same run (division throughput, and exp and cos calls where the
# workload needs them; see bench/pan_bench.cc), checks every result against the
# one-node-at-a-time reference, and ends with a table of bound, time and ratio
# per variant and workload, avx512 also against avx2. The benchmarks are built
# by the regdiag folder into BUILD_DIR/bench/<variant>/pan_bench (default
# BUILD_DIR is build). Each variant runs twice, the variants taking turns, and
# every figure is the best seen, so that outside load falls on all alike.
root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$root/build}
status=0
rows=$(mktemp)
out=$(mktemp)
trap 'rm -f "$rows" "$out"' EXIT
runnable=
for v in baseline avx2 avx512; do
  if ! "$build/tools/cpu-check" "$v"; then
    echo "variant $v: skipped, this processor cannot run it"
    continue
  fi
  runnable="$runnable $v"
done
for pass in 1 2; do
  for v in $runnable; do
    "$build/bench/$v/pan_bench" >"$out" || status=1
    grep -v '^row ' "$out"
    grep '^row ' "$out" >>"$rows"
  done
done
echo
awk '
  { key = $2 " " $3
    if (!(key in pan) || $5 < pan[key]) pan[key] = $5
    if (!(key in bound) || $4 < bound[key]) bound[key] = $4
    if (!(key in seen)) { seen[key] = 1; order[++n] = key } }
  END {
    printf "%-9s %-10s %10s %10s %7s %8s %11s\n", "variant", "workload", "bound us", "pan us",
           "ratio", "<=1.25x", "avx512/avx2"
    for (i = 1; i <= n; i++) {
      split(order[i], f, " ")
      r = pan[order[i]] / bound[order[i]]
      vs = ""
      if (f[1] == "avx512" && (("avx2 " f[2]) in pan))
        vs = sprintf("%.3f", pan[order[i]] / pan["avx2 " f[2]])
      printf "%-9s %-10s %10.2f %10.2f %7.3f %8s %11s\n", f[1], f[2], bound[order[i]],
             pan[order[i]], r, r <= 1.25 ? "yes" : "NO", vs
    }
  }' "$rows"
exit $status
