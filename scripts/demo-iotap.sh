#!/bin/sh
# demo-iotap.sh: traces a small shell of our own that writes and reads on
# descriptors 0 and 1, then stops the tracer with SIGINT; then the same
# under --stop-free.
set -e
dist=${CORVEX_DIST:-$(cd "$(dirname "$0")/.." && pwd)/build/dist}
iotap="$dist/bin/iotap"
input=$(mktemp)
trap 'rm -f "$input"' EXIT
printf 'hello from a file\n' > "$input"

# The traced shell waits until it sees itself traced, then talks.
sh -c '
  while ! grep -q "^TracerPid:[[:space:]]*[1-9]" /proc/$$/status; do sleep 0.05; done
  for i in 1 2 3; do
    echo "line $i"
    printf "tab\there, bell\a, CR\r\n"
    sleep 0.1
  done
  read -r line
  echo "read: $line"
' < "$input" > /dev/null &
target=$!

echo "\$ iotap $target 0 1   (a shell writing to stdout and reading stdin)"
"$iotap" "$target" 0 1 &
tap=$!
wait "$target"
sleep 0.2
kill -INT "$tap"
status=0
wait "$tap" || status=$?
echo
echo "iotap ended with status $status (128 + 2: ended by SIGINT, the traced shell ran to its end)"

# The same talk under --stop-free: the shell is not stopped at its system
# calls; its writes come through the kernel-side probe. Where eBPF may not be
# used, iotap says why in one line.
sh -c '
  while ! grep -q "^TracerPid:[[:space:]]*[1-9]" /proc/$$/status; do sleep 0.05; done
  sleep 0.2
  for i in 1 2 3; do echo "stop-free line $i"; done
  read -r line
  echo "read: $line"
' < "$input" > /dev/null &
target=$!
echo
echo "\$ iotap --stop-free $target 0 1"
"$iotap" --stop-free "$target" 0 1 &
tap=$!
wait "$target"
sleep 0.5
kill -INT "$tap" 2>/dev/null || true
status=0
wait "$tap" || status=$?
echo
echo "iotap --stop-free ended with status $status"
