#!/bin/sh
# kestlaunch.sh [ROUNDS]: time to start and reap 64 copies of /bin/true with
# the launcher (over the stand-in library in $CORVEX_DIST/lib), next to a
# shell loop that starts 64 /bin/true in the background and waits for them.
# Prints the median wall time of each and their ratio.
set -e
root=$(cd "$(dirname "$0")/.." && pwd)
dist=${CORVEX_DIST:-$root/build/dist}
launcher=$dist/baseline/kestlaunch
rounds=${1:-30}
[ -x "$launcher" ] || { echo "kestlaunch.sh: build first ($launcher missing)" >&2; exit 1; }
export LD_LIBRARY_PATH="$dist/lib"

# median_ms CMD...: median over $rounds runs, in milliseconds.
median_ms() {
  i=0
  while [ $i -lt "$rounds" ]; do
    start=$(date +%s%N)
    "$@" >/dev/null
    end=$(date +%s%N)
    echo $(((end - start) / 1000))
    i=$((i + 1))
  done | sort -n | awk '{ t[NR] = $1 } END { printf "%.2f", t[int((NR + 1) / 2)] / 1000 }'
}

shell_loop='i=0; while [ $i -lt 64 ]; do /bin/true & i=$((i + 1)); done; wait'
launcher_ms=$(median_ms "$launcher" -n 64 /bin/true)
shell_ms=$(median_ms sh -c "$shell_loop")
echo "64 x /bin/true, median of $rounds runs:"
echo "  kestlaunch -n 64:  $launcher_ms ms"
echo "  shell loop:        $shell_ms ms"
awk -v a="$launcher_ms" -v b="$shell_ms" 'BEGIN { printf "  ratio:             %.2f (launcher / shell loop)\n", a / b }'
