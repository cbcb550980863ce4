#!/bin/bash
# Times scrivo on a process holding 20,000 open descriptors (a few of them log
# files), next to `ls -l /proc/PID/fd` and `lsof -p PID` on the same process.
# Usage: bench/scrivo.sh [BUILD_DIR]   (default: build)
set -e
root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$root/build}
scrivo=$build/dist/bin/scrivo
holder=$build/scrivo/tests/scrivo_fdholder
[ -x "$scrivo" ] && [ -x "$holder" ] || { echo "build first: scripts/setup.sh" >&2; exit 1; }

dir=$(mktemp -d)
trap 'kill $pid 2>/dev/null; rm -rf "$dir"' EXIT
# As many as the descriptor limit allows, up to 20,000 in all.
ulimit -n "$(ulimit -Hn)" 2>/dev/null || true
count=$(( $(ulimit -n) < 20000 ? $(ulimit -n) - 16 : 19984 ))
args=()
for i in $(seq 1 "$count"); do
  if [ $((i % 5000)) -eq 0 ]; then args+=("$dir/app$i.log"); else args+=("$dir/data"); fi
done
coproc HOLDER { exec "$holder" "${args[@]}" 2>"$dir/holder.err"; }
pid=$HOLDER_PID
read -r -u "${HOLDER[0]}" ready
echo "process $pid holds $(ls /proc/$pid/fd | wc -l) descriptors"

# time_it RUNS COMMAND...: mean wall time per run in milliseconds.
time_it() {
  local runs=$1; shift
  "$@" >/dev/null 2>&1 || true
  local start end
  start=$(date +%s%N)
  for _ in $(seq "$runs"); do "$@" >/dev/null 2>&1 || true; done
  end=$(date +%s%N)
  awk -v ns=$((end - start)) -v n="$runs" 'BEGIN { printf "%.2f", ns / n / 1e6 }'
}

printf '%-22s %10s\n' command "ms/run"
printf '%-22s %10s\n' "scrivo PID" "$(time_it 50 "$scrivo" "$pid")"
printf '%-22s %10s\n' "ls -l /proc/PID/fd" "$(time_it 20 ls -l "/proc/$pid/fd")"
if command -v lsof >/dev/null; then
  printf '%-22s %10s\n' "lsof -p PID" "$(time_it 5 lsof -p "$pid")"
else
  echo "lsof not installed (apt-get install lsof for this comparison)"
fi
"$scrivo" "$pid" | head -6
