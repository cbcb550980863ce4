#!/bin/bash
# scrivo-test.sh GROUP SCRIVO FDHOLDER: runs one group of end-to-end checks.
set -u
group=$1 scrivo=$2 holder=$3
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
failures=0

fail() { echo "FAIL: $*"; failures=$((failures + 1)); }

# expect NAME STATUS STDOUT STDERR -- ARGS...: runs scrivo and compares all three.
expect() {
  local name=$1 status=$2 out=$3 err=$4
  shift 5
  "$scrivo" "$@" >"$work/out" 2>"$work/err"
  local got=$?
  [ "$got" -eq "$status" ] || fail "$name: status $got, want $status"
  printf '%s' "$out" | cmp -s - "$work/out" || fail "$name: stdout: $(od -c "$work/out" | head -5)"
  printf '%s' "$err" | cmp -s - "$work/err" || fail "$name: stderr: $(od -c "$work/err" | head -5)"
}

usage=$'Usage: scrivo PID...\n       scrivo -V, --version\n\n  -V,--version display version information\n\n'
warranty=$'Corvex comes with ABSOLUTELY NO WARRANTY.\nThis is free software, and you are welcome to redistribute it under\nthe terms of the GNU General Public License.\nFor more information about these matters, see the files named COPYING.\n'
banner=$'scrivo (Corvex) 23.4\nCopyright (C) 2026 the Corvex developers; all rights reserved.\n\n'"$warranty"

arguments() {
  [ ${#warranty} -eq 226 ] || fail "warranty text is ${#warranty} bytes"
  expect "no argument" 255 "" "$usage" --
  for bad in 0 012 12a proc/12 /proc12 -v --vers "" /proc/ 1/; do
    expect "argument '$bad'" 255 "" "scrivo: invalid process id: $bad"$'\n\n'"$usage" -- "$bad"
  done
  expect "-V" 0 "" "$banner" -- -V
  expect "--version" 0 "" "$banner" -- --version
  expect "--version then a pid" 0 "" "$banner" -- --version 1
  expect "missing pid" 1 "" $'opendir: No such file or directory\n' -- 999999999
  # Only the first argument counts: process 1 is scanned once, --version ignored.
  expect "extra arguments" 0 $'Pid no 1:\n' "" -- 1 2 --version
}

listing() {
  local d="$work/files"
  mkdir -p "$d/logs"
  coproc HOLDER { exec "$holder" "$d/app.log" "$d/catalog" "$d/log" "$d/app.LOG" "$d/messages" \
    "$d/logs" "deleted:$d/gone.log" pipe socket "$d/z.log" 2>/dev/null; }
  local pid=$HOLDER_PID ready
  read -r -u "${HOLDER[0]}" ready
  [ "$ready" = ready ] || fail "fdholder did not start"
  local logs="Log path: $d/app.log"$'\n'"Log path: $d/catalog"$'\n'"Log path: $d/log"$'\n'"Log path: $d/z.log"$'\n'
  expect "pid" 0 "Pid no $pid:"$'\n'"$logs" "" -- "$pid"
  expect "/proc/pid" 0 "Pid no /proc/$pid:"$'\n'"$logs" "" -- "/proc/$pid"
  expect "/proc//pid" 0 "Pid no /proc//$pid:"$'\n'"$logs" "" -- "/proc//$pid"
  eval "exec ${HOLDER[1]}>&-"
  wait "$pid"

  # A process holding nothing that matches still gets its header line.
  sleep 30 </dev/null >/dev/null 2>&1 &
  local quiet=$!
  expect "no logs" 0 "Pid no $quiet:"$'\n' "" -- "$quiet"
  kill "$quiet"

  # A listing that cannot be written is not reported as success.
  "$scrivo" 1 >/dev/full 2>"$work/err"
  [ $? -eq 1 ] || fail "write to a full device: status not 1"
  grep -q '^write: ' "$work/err" || fail "write to a full device: no perror line"
}

"$group"
[ "$failures" -eq 0 ] && echo "scrivo $group: all checks passed"
[ "$failures" -eq 0 ]
