#!/bin/bash
# slurm-test.sh VARIANT LAUNCHER LIB_DIR: runs inside allocations of a
# private Slurm cluster of three nodes, n1, n2, n3 with 2 CPUs each (see
# pretend-cluster.sh), from salloc and from sbatch. Skips when the machine
# cannot bring the cluster up.
set -u
variant=$1 launcher=$(realpath "$2") lib_dir=$(realpath "$3")
. "$(dirname "$0")/preamble.sh"
. "$(dirname "$0")/pretend-cluster.sh"
export LD_LIBRARY_PATH=$lib_dir
cluster=$work/cluster
trap 'pretend_cluster_down "$cluster" 2>/dev/null; rm -rf "$work"' EXIT
pretend_cluster_up "$cluster" n1 n2 n3
cd "$work" || exit 1

run_mark=KEST_SLURM_RUN=$$-$RANDOM

report='echo "$KEST_INDEX $(hostname) $KEST_COUNT"'

allocations() {
  # Hosts, slots and the number of copies come from the allocation.
  timeout 300 salloc -Q -N 3 -n 6 "$launcher" sh -c "$report" >"$work/out" 2>"$work/err" </dev/null
  local status=$?
  [ "$status" -eq 0 ] || fail "salloc: status $status: $(head -3 "$work/err")"
  sort "$work/out" >"$work/out.sorted"
  same "salloc" "$work/out.sorted" $'0 n1 6\n1 n1 6\n2 n2 6\n3 n2 6\n4 n3 6\n5 n3 6\n'

  timeout 300 salloc -Q -N 2 -n 4 "$launcher" -n 3 sh -c "$report" >"$work/out" 2>"$work/err" </dev/null
  sort "$work/out" >"$work/out.sorted"
  same "salloc with -n" "$work/out.sorted" $'0 n1 3\n1 n1 3\n2 n2 3\n'

  # Input reaches copy 0 on the first node, and output without a final
  # newline comes back whole.
  head -c 300000 /dev/urandom | base64 -w 0 >"$work/in"
  timeout 300 salloc -Q -N 2 -n 2 "$launcher" sh -c \
    '[ "$KEST_INDEX" = 0 ] && exec cat; exit 0' <"$work/in" >"$work/out" 2>"$work/err"
  status=$?
  [ "$status" -eq 0 ] || fail "input: status $status: $(head -3 "$work/err")"
  cmp -s "$work/in" "$work/out" || fail "input: copy 0 gave back $(wc -c <"$work/out") bytes"

  # A failed copy ends the run and names its node; the others are ended.
  timeout 300 salloc -Q -N 3 -n 3 env "$run_mark" "$launcher" sh -c \
    '[ $KEST_INDEX = 2 ] && exit 6; exec sleep 300' >"$work/out" 2>"$work/err"
  status=$?
  [ "$status" -eq 6 ] || fail "failed copy: status $status: $(head -3 "$work/err")"
  grep -qx 'kestlaunch: copy 2 on n3 exited with status 6; ending the run' "$work/err" ||
    fail "failed copy: $(cat "$work/err")"
  none_left "failed copy" 20

  # A batch job: the launcher runs on the first node.
  printf '#!/bin/sh\n%s\n' "exec \"$launcher\" sh -c '$report'" >"$work/job.sh"
  timeout 300 sbatch -Q --wait -N 3 -n 4 -o "$work/batch.out" -e "$work/batch.err" \
    --export=ALL "$work/job.sh" >/dev/null 2>"$work/err"
  status=$?
  [ "$status" -eq 0 ] || fail "sbatch: status $status: $(cat "$work/err" "$work/batch.err")"
  sort "$work/batch.out" >"$work/out.sorted"
  same "sbatch" "$work/out.sorted" $'0 n1 4\n1 n1 4\n2 n2 4\n3 n3 4\n'
}

allocations
[ "$failures" -eq 0 ] && echo "all runs in the Slurm cluster passed ($variant)"
[ "$failures" -eq 0 ]
