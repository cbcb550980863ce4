#!/bin/sh
# demo.sh: installs what is missing, builds, then shows every deliverable at
# work on live data. Each deliverable's part is scripts/demo-<name>.sh.
set -e
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/scripts/setup.sh" build
export CORVEX_DIST="$root/build/dist"
for name in scrivo iotap tagna regdiag kestlaunch; do
  part="$root/scripts/demo-$name.sh"
  [ -f "$part" ] || continue
  printf '\n===== %s =====\n' "$name"
  sh "$part"
done
