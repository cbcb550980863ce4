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

# Rounds alternate between the two, so that load from elsewhere on the
# machine falls on both alike.
elapsed_us() {
  start=$(date +%s%N)
  "$@" >/dev/null
  end=$(date +%s%N)
  echo $(((end - start) / 1000))
}
shell_loop='i=0; while [ $i -lt 64 ]; do /bin/true & i=$((i + 1)); done; wait'
times=$(mktemp)
trap 'rm -f "$times"' EXIT
i=0
while [ $i -lt "$rounds" ]; do
  echo "launcher $(elapsed_us "$launcher" -n 64 /bin/true)" >>"$times"
  echo "shell $(elapsed_us sh -c "$shell_loop")" >>"$times"
  i=$((i + 1))
done
median_ms() { grep "^$1 " "$times" | cut -d' ' -f2 | sort -n |
  awk '{ t[NR] = $1 } END { printf "%.2f", t[int((NR + 1) / 2)] / 1000 }'; }
launcher_ms=$(median_ms launcher)
shell_ms=$(median_ms shell)
echo "64 x /bin/true, median of $rounds runs each:"
echo "  kestlaunch -n 64:  $launcher_ms ms"
echo "  shell loop:        $shell_ms ms"
awk -v a="$launcher_ms" -v b="$shell_ms" 'BEGIN { printf "  ratio:             %.2f (launcher / shell loop)\n", a / b }'
