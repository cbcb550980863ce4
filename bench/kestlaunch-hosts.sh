#!/bin/bash
# kestlaunch-hosts.sh [BUILD_DIR [ROUNDS]]: the time to start and finish 8
# copies of /bin/true on 4 pretend hosts (2 each) against 4 `ssh HOST true`
# run side by side, the bare cost of reaching the hosts. Prints the median
# of each over ROUNDS interleaved rounds (default 7) and their ratio.
set -u
root=$(cd "$(dirname "$0")/.." && pwd)
build=$(realpath "${1:-$root/build}")
rounds=${2:-7}
launcher=$build/dist/baseline/kestlaunch
export LD_LIBRARY_PATH=$build/dist/lib
[ -x "$launcher" ] && [ -x "$build/dist/lib/kest/kest-agent" ] || {
  echo "build the launcher first: $launcher" >&2
  exit 1
}
. "$root/kestlaunch/tests/pretend-hosts.sh"
work=$(mktemp -d)
trap 'pretend_hosts_down "$work/hosts" 2>/dev/null; rm -rf "$work"' EXIT
pretend_hosts_up "$work/hosts" h1 h2 h3 h4
config=$work/hosts/ssh_config

ms() { echo $((($(date +%s%N) - $1) / 1000000)); }
median() { sort -n | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }

for _ in $(seq "$rounds"); do
  start=$(date +%s%N)
  pids=""
  for h in h1 h2 h3 h4; do
    ssh -F "$config" "$h" true </dev/null &
    pids="$pids $!"
  done
  wait $pids # not the sshds, which are children too
  ms "$start" >>"$work/ssh"
  start=$(date +%s%N)
  "$launcher" --rsh "ssh -F $config" --host h1:2,h2:2,h3:2,h4:2 -n 8 true </dev/null ||
    echo "kestlaunch failed" >&2
  ms "$start" >>"$work/launch"
done
ssh_ms=$(median <"$work/ssh")
launch_ms=$(median <"$work/launch")
echo "4 x ssh HOST true, side by side:  $ssh_ms ms (median of $rounds)"
echo "kestlaunch, 8 copies on 4 hosts: $launch_ms ms (median of $rounds)"
awk -v a="$launch_ms" -v b="$ssh_ms" 'BEGIN { printf "ratio: %.2f\n", a / b }'
