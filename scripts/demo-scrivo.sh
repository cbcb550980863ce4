#!/bin/sh
# scrivo on a process of our own that holds a log file, a catalog and a few
# other descriptors open.
set -e
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
mkdir "$dir/logs"
sh -c 'exec 3>>"$1/service.log" 4>"$1/catalog" 5>"$1/service.LOG" 6<"$1/logs" 7>"$1/data.csv"; echo started >&3; exec sleep 30' \
  demo "$dir" >/dev/null 2>&1 &
holder=$!
# Its descriptors are all open once it runs sleep.
until [ "$(cat /proc/$holder/comm 2>/dev/null)" = sleep ]; do kill -0 "$holder"; sleep 0.05; done
echo "\$ scrivo $holder"
"$CORVEX_DIST/bin/scrivo" "$holder"
echo "\$ scrivo /proc/$holder"
"$CORVEX_DIST/bin/scrivo" "/proc/$holder"
echo "\$ scrivo 0"
"$CORVEX_DIST/bin/scrivo" 0 2>&1 || echo "(exit status $?)"
kill "$holder"
