#!/bin/sh
# iotap-stopfree.sh: what the traced program pays, untraced, under iotap
# (ptrace mode) and under iotap --stop-free, side by side:
#   1e5 writes of 64 bytes, alone, over 4 threads (traced with -t), and as
#   writev and sendmsg calls of two buffers; 1e6 getppid calls with a 64-byte
#   write every 1e4; 1024 writes of 64 KiB.
# Then what the probe costs processes it does not trace: the same loads run
# untraced while an iotap --stop-free traces an idle process, against no iotap
# at all. Program and tracer share one processor; output goes to a file. Each
# figure is the best of $RUNS. Needs root (eBPF) for the --stop-free figures.
set -e
root=$(cd "$(dirname "$0")/.." && pwd)
iotap=${IOTAP:-$root/build/dist/bin/iotap}
RUNS=${RUNS:-5}
cpu=${CPU:-0}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cc -O2 -pthread -o "$work/writer" "$root/bench/iotap-writer.c"
cc -O2 -o "$work/syscaller" "$root/bench/iotap-syscaller.c"

# one_run <tracer> <program and arguments...>: the program's seconds.
one_run() {
  how=$1
  shift
  case $how in
  none)
    taskset -c "$cpu" "$@" free 2>"$work/t" >/dev/null
    cat "$work/t"
    return
    ;;
  bystander) # an iotap --stop-free elsewhere: the probe runs, for others
    sleep 1000 &
    idle=$!
    taskset -c "$cpu" "$iotap" --stop-free "$idle" >/dev/null &
    tr=$!
    sleep 1
    taskset -c "$cpu" "$@" free 2>"$work/t" >/dev/null
    kill -INT "$tr"
    wait "$tr" 2>/dev/null || true
    kill "$idle"
    wait "$idle" 2>/dev/null || true
    cat "$work/t"
    return
    ;;
  esac
  taskset -c "$cpu" "$@" 2>"$work/t" >/dev/null &
  w=$!
  case $how in
  ptrace) taskset -c "$cpu" "$iotap" $opts -8 "$w" 1 >"$work/out" & ;;
  stopfree) taskset -c "$cpu" "$iotap" $opts --stop-free -8 "$w" 1 >"$work/out" & ;;
  esac
  tr=$!
  wait "$w"
  kill -INT "$tr" 2>/dev/null || true
  wait "$tr" 2>/dev/null || true
  cat "$work/t"
}

. "$root/bench/best-of.sh"

if "$iotap" --stop-free 0 2>&1 | grep -q "cannot run here"; then
  echo "iotap --stop-free cannot run here: $("$iotap" --stop-free 0 2>&1)"
  exit 0
fi

opts="" # iotap's options for the next row
row() { # <title> <program and arguments...>
  title=$1
  shift
  n=$(best none "$@")
  p=$(best ptrace "$@")
  s=$(best stopfree "$@")
  echo "$title $n $p $s" | awk '{ t = $1; gsub(/_/, " ", t);
    printf "  %-34s %8.4f %8.4f %8.4f   %6.1fx %6.2fx\n", t, $2, $3, $4, $3 / $2, $4 / $2 }'
}

echo "== the traced program's seconds (best of $RUNS): untraced, ptrace mode, --stop-free; slowdowns"
row 1e5_writes_of_64_bytes "$work/writer" 100000 64 write
opts=-t
row 1e5_writes_of_64_bytes,_4_threads "$work/writer" 100000 64 write/4
opts=""
row 1e5_writev_of_2x32_bytes "$work/writer" 100000 64 writev
row 1e5_sendmsg_of_2x32_bytes "$work/writer" 100000 64 sendmsg
row 1e6_getppid,_a_write_every_1e4 "$work/syscaller" 1000000 10000
row 1024_writes_of_64_KiB "$work/writer" 1024 65536 write

echo "== the probe's cost to a process it does not trace (best of $RUNS): no iotap, an iotap --stop-free elsewhere"
for load in "1e5_writes_of_64_bytes $work/writer 100000 64 write" \
  "1e6_getppid $work/syscaller 1000000 0"; do
  set -- $load
  title=$1
  shift
  n=$(best none "$@")
  b=$(best bystander "$@")
  calls=$(echo "$title" | awk '{ print ($1 ~ /^1e5/) ? 100000 : 1000000 }')
  echo "$title $n $b $calls" | awk '{ t = $1; gsub(/_/, " ", t);
    printf "  %-34s %8.4f %8.4f   %+.3f us a call\n", t, $2, $3, ($3 - $2) / $4 * 1e6 }'
done
