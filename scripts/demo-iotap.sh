#!/bin/sh
# demo-iotap.sh: traces a small shell of our own that writes and reads on
# descriptors 0 and 1, then stops the tracer with SIGINT.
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
