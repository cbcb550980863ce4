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

# Which nodes Slurm picks, and how it spreads the tasks, is its own choice: a
# run inside the allocation first writes its nodes and tasks per node to
# $work/nodes and $work/tasks.
record='scontrol show hostnames "$SLURM_JOB_NODELIST" >"$0/nodes"
  echo "$SLURM_TASKS_PER_NODE" >"$0/tasks"; exec "$@"'
# placement COUNT: the sorted report of COUNT copies filling the recorded
# slots in node order.
placement() {
  awk -v tasks="$(cat "$work/tasks")" -v count="$1" '
    { node[NR] = $0 }
    END {
      n = split(tasks, item, ",")
      for (i = 1; i <= n; i++) {
        reps = 1
        slots = item[i] + 0
        if (match(item[i], /\(x[0-9]+\)/)) {
          reps = substr(item[i], RSTART + 2, RLENGTH - 3) + 0
          slots = substr(item[i], 1, RSTART - 1) + 0
        }
        for (r = 0; r < reps; r++) slot[++k] = slots
      }
      for (h = 1; h <= NR && copy < count; h++)
        for (s = 0; s < slot[h] && copy < count; s++) print copy++, node[h], count
    }' "$work/nodes" | sort
}

allocations() {
  # Hosts, slots and the number of copies come from the allocation.
  timeout 300 salloc -Q -N 3 -n 6 "$launcher" sh -c "$report" >"$work/out" 2>"$work/err" </dev/null
  local status=$?
  [ "$status" -eq 0 ] || fail "salloc: status $status: $(head -3 "$work/err")"
  sort "$work/out" >"$work/out.sorted"
  same "salloc" "$work/out.sorted" $'0 n1 6\n1 n1 6\n2 n2 6\n3 n2 6\n4 n3 6\n5 n3 6\n'

  timeout 300 salloc -Q -N 2 -n 4 sh -c "$record" "$work" "$launcher" -n 3 sh -c "$report" \
    >"$work/out" 2>"$work/err" </dev/null
  sort "$work/out" >"$work/out.sorted"
  same "salloc with -n" "$work/out.sorted" "$(placement 3)
"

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
  cat >"$work/job.sh" <<EOF
#!/bin/sh
scontrol show hostnames "\$SLURM_JOB_NODELIST" >"$work/nodes"
echo "\$SLURM_TASKS_PER_NODE" >"$work/tasks"
exec "$launcher" sh -c '$report'
EOF
  timeout 300 sbatch -Q --wait -N 3 -n 4 -o "$work/batch.out" -e "$work/batch.err" \
    --export=ALL "$work/job.sh" >/dev/null 2>"$work/err"
  status=$?
  [ "$status" -eq 0 ] || fail "sbatch: status $status: $(cat "$work/err" "$work/batch.err")"
  sort "$work/batch.out" >"$work/out.sorted"
  same "sbatch" "$work/out.sorted" "$(placement 4)
"
}

allocations
[ "$failures" -eq 0 ] && echo "all runs in the Slurm cluster passed ($variant)"
[ "$failures" -eq 0 ]
