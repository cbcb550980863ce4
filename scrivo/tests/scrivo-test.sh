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
  # Only the first argument counts: one process is scanned once, --version ignored.
  sleep 30 </dev/null >/dev/null 2>&1 &
  local quiet=$!
  expect "extra arguments" 0 "Pid no $quiet:"$'\n' "" -- "$quiet" 2 --version
  kill "$quiet"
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

  # A listing that cannot be written is not reported as success.
  "$scrivo" "$quiet" >/dev/full 2>"$work/err"
  [ $? -eq 1 ] || fail "write to a full device: status not 1"
  [ "$(cat "$work/err")" = "write: No space left on device" ] ||
    fail "write to a full device: stderr $(head -c 200 "$work/err")"
  kill "$quiet"
}

# A file name cannot forge a line or reach the terminal: control bytes and the
# backslash are printed escaped, every other byte as it is. A descriptor whose
# target the kernel will not give is reported, and the listing goes on.
names() {
  local d="$work/files" ready pid
  mkdir -p "$d"
  local forged="$d/x"$'\n''Log path: /var/log/forged.log'
  mkdir -p "${forged%/*}"
  local controls="$d/"$'\e]0;title\a\e[2J\r\t\x7f\\ \x01\x1f\b\v\f.log'
  local utf8="$d/journal-été-日志 ✓.log" latin1="$d/caf"$'\xe9'".log"
  coproc NAMES { exec "$holder" "$forged" "$controls" "$utf8" "$latin1" "deep:$d" "$d/after.log" \
    2>/dev/null; }
  pid=$NAMES_PID
  read -r -u "${NAMES[0]}" ready
  [ "$ready" = ready ] || fail "fdholder did not start"
  "$scrivo" "$pid" >"$work/out" 2>"$work/err"
  local got=$?
  {
    echo "Pid no $pid:"
    echo "Log path: $d/"'x\nLog path: /var/log/forged.log'
    echo "Log path: $d/"'\x1b]0;title\a\x1b[2J\r\t\x7f\\ \x01\x1f\b\v\f.log'
    echo "Log path: $utf8"
    echo "Log path: $latin1"
    echo "Log path: $d/after.log"
  } >"$work/want"
  cmp -s "$work/want" "$work/out" || fail "names: stdout: $(diff "$work/want" "$work/out" | cat -A)"
  [ "$got" -eq 1 ] || fail "names: status $got, want 1 for an unreadable target"
  grep -Eqx "readlink /proc/$pid/fd/[0-9]+: File name too long" "$work/err" &&
    [ "$(wc -l <"$work/err")" -eq 1 ] || fail "names: stderr: $(cat -A "$work/err")"
  eval "exec ${NAMES[1]}>&-"
  wait "$pid"
}

# held_scan PID: starts scrivo on PID with its output going into a pipe nobody
# reads yet, and returns once scrivo is blocked writing, mid-scan.
held_scan() {
  rm -f "$work/pipe" && mkfifo "$work/pipe"
  "$scrivo" "$1" >"$work/pipe" 2>"$work/err" &
  scan=$!
  exec 7<"$work/pipe"
  until read -r call _ <"/proc/$scan/syscall" 2>/dev/null && [ "$call" = 1 ]; do sleep 0.01; done
}

# finish_scan WANT_ERR: lets the held scan run on and checks that it was
# reported as cut short with WANT_ERR, keeping what it had listed.
finish_scan() {
  cat <&7 >"$work/out"
  exec 7<&-
  wait "$scan"
  local got=$? lines
  lines=$(grep -c '^Log path: ' "$work/out")
  [ "$got" -eq 1 ] || fail "scan cut short: status $got, want 1 ($lines lines)"
  grep -qx "readdir: $1" "$work/err" || fail "scan cut short: stderr $(head -c 200 "$work/err")"
  [ "$lines" -gt 100 ] || fail "scan cut short: only $lines lines kept"
}

# A listing is never silently empty or short: read through a running thread
# once the main thread is gone, and an error when the process ends mid-scan.
vanishing() {
  local d="$work/files" ready pid
  mkdir -p "$d"
  coproc LEADERLESS { exec "$holder" "$d/x.log" main-exits 2>/dev/null; }
  pid=$LEADERLESS_PID
  read -r -u "${LEADERLESS[0]}" ready
  until [ "$(cut -d' ' -f3 "/proc/$pid/stat")" = Z ]; do sleep 0.01; done
  expect "main thread ended" 0 "Pid no $pid:"$'\n'"Log path: $d/x.log"$'\n' "" -- "$pid"
  eval "exec ${LEADERLESS[1]}>&-"
  wait "$pid"

  # Enough logs that scrivo's output fills a pipe long before its scan ends.
  ulimit -n 8192 || fail "cannot raise the descriptor limit"
  local many=()
  for _ in $(seq 6000); do many+=("$d/x.log"); done
  coproc MANY { exec "$holder" "${many[@]}" 2>/dev/null; }
  pid=$MANY_PID
  read -r -u "${MANY[0]}" ready
  held_scan "$pid"
  kill -KILL "$pid"
  wait "$pid" 2>/dev/null
  finish_scan "No such file or directory"

  # Killed but not yet reaped: its descriptor directory just ends.
  mkfifo "$work/hold"
  ("$holder" "${many[@]}" <>"$work/hold" >"$work/ready" 2>/dev/null & echo $! >"$work/pid"; exec sleep 120) &
  local parent=$!
  until [ "$(cat "$work/ready" 2>/dev/null)" = ready ]; do sleep 0.01; done
  pid=$(cat "$work/pid")
  held_scan "$pid"
  kill -KILL "$pid"
  until [ "$(cut -d' ' -f3 "/proc/$pid/stat")" = Z ]; do sleep 0.01; done
  finish_scan "No such process"
  kill "$parent"
  wait "$parent" 2>/dev/null
}

"$group"
[ "$failures" -eq 0 ] && echo "scrivo $group: all checks passed"
[ "$failures" -eq 0 ]
