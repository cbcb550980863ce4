#!/bin/sh
# iotap.sh: seconds a writer needs, from release to its last write, for 1024
# writes of 64 KiB and 20000 writes of 64 bytes, untraced and under:
#   (a)  iotap -8, output to a file      (a') iotap -8, output to /dev/null
#   (b)  strace -e trace=write -e write=1 (data dumped)
#   (c)  strace -e trace=write            (the stops alone)
# Then the same loads moved with writev and with sendmsg (two halves per
# call, sendmsg through a stream socket), untraced and under (a) and (a').
# Writer and tracer share one processor. Each figure is the best of $RUNS.
set -e
root=$(cd "$(dirname "$0")/.." && pwd)
iotap=${IOTAP:-$root/build/dist/bin/iotap}
RUNS=${RUNS:-3}
cpu=${CPU:-0}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cc -O2 -pthread -o "$work/writer" "$root/bench/iotap-writer.c"

# one_run <count> <size> <call> <tracer>: prints the writer's seconds.
one_run() {
  count=$1 size=$2 call=$3
  shift 3
  if [ "$1" = none ]; then
    taskset -c "$cpu" "$work/writer" "$count" "$size" "$call" free 2>"$work/t" >/dev/null
    cat "$work/t"
    return
  fi
  taskset -c "$cpu" "$work/writer" "$count" "$size" "$call" 2>"$work/t" >/dev/null &
  w=$!
  case $1 in
  a) taskset -c "$cpu" "$iotap" -8 "$w" 1 >"$work/out" & ;;
  a1) taskset -c "$cpu" "$iotap" -8 "$w" 1 >/dev/null & ;;
  b) taskset -c "$cpu" strace -qq -e trace=write -e write=1 -p "$w" -o "$work/out" & ;;
  c) taskset -c "$cpu" strace -qq -e trace=write -p "$w" -o "$work/out" & ;;
  esac
  tr=$!
  wait "$w"
  kill -INT "$tr" 2>/dev/null || true
  wait "$tr" 2>/dev/null || true
  cat "$work/t"
}

. "$root/bench/best-of.sh"

for load in "1024 65536" "20000 64"; do
  set -- $load write
  echo "== $1 writes of $2 bytes (seconds, best of $RUNS)"
  n=$(best "$@" none)
  a=$(best "$@" a)
  a1=$(best "$@" a1)
  b=$(best "$@" b)
  c=$(best "$@" c)
  printf '  untraced              %8.4f\n' "$n"
  printf "  (a)  iotap -8 > file  %8.4f\n" "$a"
  printf "  (a') iotap -8 > null  %8.4f\n" "$a1"
  printf '  (b)  strace, data     %8.4f\n' "$b"
  printf '  (c)  strace, no data  %8.4f\n' "$c"
  echo "$a $a1 $b $c" | awk '{ printf "  (b)/(a) = %.1f   (a'"'"')/(c) = %.2f   (a)/(b) = %.2f\n", $3 / $1, $2 / $4, $1 / $3 }'
done

for load in "1024 65536 writev" "20000 64 writev" "1024 65536 sendmsg" "20000 64 sendmsg"; do
  set -- $load
  echo "== $1 calls of $3, $2 bytes each (seconds, best of $RUNS)"
  printf '  untraced              %8.4f\n' "$(best "$@" none)"
  printf "  (a)  iotap -8 > file  %8.4f\n" "$(best "$@" a)"
  printf "  (a') iotap -8 > null  %8.4f\n" "$(best "$@" a1)"
done

# The stop-free mode beside the ptrace mode.
sh "$root/bench/iotap-stopfree.sh"
