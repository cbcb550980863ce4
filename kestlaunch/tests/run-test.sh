#!/bin/bash
# run-test.sh VARIANT LAUNCHER LIB_DIR SIGNAL_WATCH: end-to-end runs of the
# launcher over the stand-in run-time library in LIB_DIR, and a look at how it
# is linked. SIGNAL_WATCH is the shim of signal_watch.cpp.
set -u
variant=$1 launcher=$2 lib_dir=$3 signal_watch=$4
. "$(dirname "$0")/preamble.sh"
export LD_LIBRARY_PATH=$lib_dir

# launch NAME STATUS ARGS...: runs the launcher; output lands in $work/out and
# $work/err, sorted copies of them in $work/out.sorted.
launch() {
  local name=$1 status=$2
  shift 2
  "$@" >"$work/out" 2>"$work/err" </dev/null
  local got=$?
  sort "$work/out" >"$work/out.sorted"
  [ "$got" -eq "$status" ] || fail "$name: status $got, want $status; stderr: $(head -3 "$work/err")"
}

# Every process of a run started with `marked` carries this in its
# environment; left_over lists those still alive (a zombie's is empty).
run_mark=KEST_TEST_RUN=$$-$RANDOM
marked() { env "$run_mark" "$@"; }
left_over() { grep -lsxzF "$run_mark" /proc/[0-9]*/environ | cut -d/ -f3; }
none_left() { # NAME
  local left
  left=$(left_over)
  [ -z "$left" ] && return
  fail "$1: left running: $(ps -o pid=,args= -p "$(echo $left | tr ' ' ,)")"
  kill -KILL $left 2>/dev/null
}
# ready N: waits until the copies have created N files $work/ready.*.
ready() {
  for _ in $(seq 600); do
    [ "$(find "$work" -name '*ready.*' | wc -l)" -ge "$1" ] && return 0
    sleep 0.05
  done
  fail "copies did not get ready"
}
ms_since() { echo $((($(date +%s%N) - $1) / 1000000)); }

same() { # NAME FILE TEXT
  printf '%s' "$3" | cmp -s - "$2" || fail "$1: $(basename "$2") is: $(head -c 300 "$2")"
}

linkage() {
  local dyn
  dyn=$(readelf -d "$launcher")
  grep -q 'RUNPATH.*\[/usr/lib64\]$' <<<"$dyn" || fail "no RUNPATH /usr/lib64"
  grep -q '(RPATH)' <<<"$dyn" && fail "RPATH instead of RUNPATH"
  for lib in libkest.so.40 libbrev.so.40 'libevent_core[-.0-9]*\.so[.0-9]*'; do
    grep -q "NEEDED.*\[$lib\]" <<<"$dyn" || fail "not linked against $lib"
  done
}

launching() {
  launch "-n 3 echo" 0 "$launcher" -n 3 echo hello
  same "-n 3 echo" "$work/out" $'hello\nhello\nhello\n'
  same "-n 3 echo" "$work/err" ""

  launch "index and count" 0 "$launcher" --np 3 sh -c 'echo "$KEST_INDEX of $KEST_COUNT"'
  same "index and count" "$work/out.sorted" $'0 of 3\n1 of 3\n2 of 3\n'

  launch "16 copies" 0 "$launcher" -n16 sh -c 'echo "line from $KEST_INDEX"'
  [ "$(wc -l <"$work/out")" -eq 16 ] || fail "16 copies: $(wc -l <"$work/out") lines"
  [ "$(sort -u "$work/out" | wc -l)" -eq 16 ] || fail "16 copies: lines repeat"

  # The copies hold nothing of the launcher's: no pidfds, no pipes.
  sh -c 'ls /proc/self/fd' >"$work/direct" </dev/null
  launch "descriptors" 0 "$launcher" -n 3 sh -c 'ls /proc/self/fd'
  sort -u "$work/out" | cmp -s - "$work/direct" || fail "descriptors: $(sort -u "$work/out" | xargs)"

  launch "default of one copy" 0 "$launcher" sh -c 'echo "$KEST_INDEX of $KEST_COUNT"'
  same "default of one copy" "$work/out" $'0 of 1\n'

  # After --, a program whose name starts with '-'; its own options pass through.
  printf '#!/bin/sh\necho "dash $1"\n' >"$work/-dash"
  chmod +x "$work/-dash"
  launch "--" 0 env PATH="$work:$PATH" "$launcher" -n 2 -- -dash -x
  same "--" "$work/out" $'dash -x\ndash -x\n'

  # Only the first copy reads the launcher's input.
  echo data | "$launcher" -n 3 sh -c 'cat; echo "$KEST_INDEX done"' 2>&1 | sort >"$work/out"
  same "input" "$work/out" $'0 done\n1 done\n2 done\ndata\n'
}

statuses() {
  # First non-zero in order of exit, not of index: copy 1 waits until copy 2
  # has been reaped, however slowly the machine runs.
  launch "first failure wins" 4 "$launcher" -n 3 sh -c '
    case $KEST_INDEX in
    1) i=0
       until [ -s "$0" ] && ! kill -0 "$(cat "$0")" 2>/dev/null || [ $i -ge 2000 ]; do
         sleep 0.01; i=$((i + 1))
       done
       exit 5 ;;
    2) echo $$ >"$0.new" && mv "$0.new" "$0"; exit 4 ;;
    esac' "$work/reaped"
  # Two failures that reach the launcher in one turn of its loop (the shim
  # pauses before every turn) count in the order the copies exited.
  launch "first failure in one turn" 5 env LD_PRELOAD="$signal_watch" \
    ASAN_OPTIONS="${ASAN_OPTIONS:+$ASAN_OPTIONS:}verify_asan_link_order=0" \
    "$launcher" -n 2 sh -c '
    [ $KEST_INDEX = 1 ] && { echo $$ >"$0.new" && mv "$0.new" "$0"; exit 5; }
    until [ -s "$0" ] && ! grep -qs "^[^)]*) [RSD]" "/proc/$(cat "$0")/stat"; do sleep 0.01; done
    exit 4' "$work/exited"
  launch "killed by a signal" 143 "$launcher" -n 2 sh -c '[ $KEST_INDEX = 1 ] && kill -TERM $$; exit 0'

  launch "--debug" 6 "$launcher" --debug -n 2 sh -c 'exit 6'
  grep -qx 'Job \[[0-9]*,1\] has launched' "$work/err" || fail "--debug: no launch line: $(cat "$work/err")"
  [ "$(tail -1 "$work/err")" = "exiting with status 6" ] || fail "--debug: no exit line"
  [ "$(wc -l <"$work/err")" -eq 2 ] || fail "--debug: extra lines: $(cat "$work/err")"

  local marker=missing-$$-$RANDOM start end
  start=$(date +%s%N)
  launch "missing program" 127 "$launcher" -n 3 "/nonexistent/$marker"
  end=$(date +%s%N)
  [ $(((end - start) / 1000000)) -lt 1000 ] || fail "missing program: took $(((end - start) / 1000000)) ms"
  same "missing program" "$work/err" \
    "kestlaunch: cannot execute '/nonexistent/$marker': No such file or directory"$'\n'
  pgrep -f "$marker" >/dev/null && fail "missing program: copies left running"

  printf 'not a program\n' >"$work/plain"
  chmod -x "$work/plain"
  launch "not executable" 126 "$launcher" -n 2 "$work/plain"
}

command_line() {
  launch "--halt" 0 "$launcher" --halt
  same "--halt" "$work/err" ""
  launch "--debug --halt" 0 "$launcher" --debug --halt
  same "--debug --halt" "$work/err" $'exiting with status 0\n'

  launch "unknown option" 1 "$launcher" --debug --frobnicate -n 2 true
  same "unknown option" "$work/err" $'kestlaunch: unknown option \'--frobnicate\'\n'
  local bad
  launch "leading zeros" 0 "$launcher" -n 0000000003 --np=0000000000000000000002 echo x
  same "leading zeros" "$work/out" $'x\nx\n'
  for bad in 0 000 -2 1.5 x 4097 00004097 ''; do
    launch "-n '$bad'" 1 "$launcher" --debug -n "$bad" true
    [ "$(wc -l <"$work/err")" -eq 1 ] || fail "-n '$bad': $(cat "$work/err")"
  done
  launch "-n without a number" 1 "$launcher" -n
  same "-n without a number" "$work/err" $'kestlaunch: missing number after \'-n\'\n'
  launch "no program" 1 "$launcher" --debug -n 2
  same "no program" "$work/err" $'kestlaunch: no program to run\n'
  launch "--halt with a program" 1 "$launcher" --halt true
  same "--halt with a program" "$work/err" $'kestlaunch: --halt takes no program, got \'true\'\n'
  [ -s "$work/out" ] && fail "command line faults wrote to stdout"
}

# Copies that all exit while the launcher pauses between turns of its event
# loop: their exits reach the library as one SIGCHLD dispatch with calls
# queued, and the teardown that follows must not write through what that
# dispatch left on the stack. The exits are spaced a little so that the
# kernel does not fold their signals into one.
queued_exits() {
  launch "queued exits" 0 env LD_PRELOAD="$signal_watch" \
    ASAN_OPTIONS="${ASAN_OPTIONS:+$ASAN_OPTIONS:}verify_asan_link_order=0" \
    "$launcher" -n 8 sh -c 'sleep "0.0${KEST_INDEX}5"'
  same "queued exits" "$work/err" ""
}

# A launcher that dies without tearing down takes its copies with it, even
# copies that ignore SIGTERM.
orphans() {
  local pid copies="" left
  "$launcher" -n 3 sh -c 'trap "" TERM; exec sleep 30' &
  pid=$!
  for _ in $(seq 400); do
    copies=$(pgrep -P "$pid" -x sleep)
    [ "$(wc -w <<<"$copies")" -eq 3 ] && break
    sleep 0.05
  done
  [ "$(wc -w <<<"$copies")" -eq 3 ] || fail "orphans: copies did not start: $copies"
  kill -KILL "$pid"
  wait "$pid" 2>/dev/null
  for _ in $(seq 100); do
    # Dead copies may stay zombies until whoever adopted them reaps them.
    left=$(ps -o pid=,stat= -p "$(tr -s ' \n' ',' <<<"$copies" | sed 's/,$//')" 2>/dev/null |
      awk '$2 !~ /^Z/ {print $1}')
    [ -z "$left" ] && break
    sleep 0.05
  done
  if [ -n "$left" ]; then
    fail "copies outlived their launcher: $left"
    kill -KILL $left 2>/dev/null
  fi
}

# A signal to the launcher ends the run as a whole: copies that have not had
# it get it, and after the grace period everything left of the run is killed,
# including what the copies started, in a new session or not.
ends_as_a_whole() {
  local pid start elapsed
  env "$run_mark" "$launcher" -n 3 sh -c '
    case $KEST_INDEX in
    0) trap "echo cleaned >$0.0; exit 0" TERM ;;
    1) trap "" TERM ;;
    2) setsid sleep 300 & ;;
    esac
    sleep 300 & touch "$0.ready.$KEST_INDEX"
    while :; do sleep 0.1; done' "$work/term" &
  pid=$!
  ready 3
  start=$(date +%s%N)
  kill -TERM "$pid"
  wait "$pid"
  local status=$?
  elapsed=$(ms_since "$start")
  [ "$status" -eq 143 ] || fail "SIGTERM: status $status"
  [ "$elapsed" -ge 1900 ] && [ "$elapsed" -lt 15000 ] || fail "SIGTERM: ended after $elapsed ms"
  [ -s "$work/term.0" ] || fail "SIGTERM: copy 0 did not clean up"
  none_left "SIGTERM"
  rm -f "$work"/*ready*

  # A copy that failed before the signal gives the status. The signal is
  # sent once copy 0 has exited (its pid is gone or a zombie).
  env "$run_mark" "$launcher" -n 2 sh -c 'trap "exit 0" HUP
    [ $KEST_INDEX = 0 ] && { echo $$ >"$0.new" && mv "$0.new" "$0"; exit 3; }
    touch "$0.ready.1"; while :; do sleep 0.1; done' "$work/hup" &
  pid=$!
  ready 1
  for _ in $(seq 1000); do
    [ -s "$work/hup" ] && ! grep -qs '^[^)]*) [RSD]' "/proc/$(cat "$work/hup")/stat" && break
    sleep 0.02
  done
  kill -HUP "$pid"
  wait "$pid"
  status=$?
  [ "$status" -eq 3 ] || fail "SIGHUP after a failure: status $status"
  none_left "SIGHUP"
  rm -f "$work"/*ready*

  # Ctrl-C in a terminal reaches the copies itself; they get it once and
  # finish their clean-up. The launcher passes it on to a copy that has left
  # the terminal's process group.
  printf '%s\n' '[ $KEST_INDEX = 2 ] && [ -z "$NEW_SESSION" ] && NEW_SESSION=1 exec setsid sh "$0" "$@"' \
    'trap "sleep 0.2; echo cleaned >>$1.$KEST_INDEX; exit 1" INT' \
    'touch "$1.ready.$KEST_INDEX"' 'while :; do sleep 0.1; done' >"$work/int.sh"
  {
    ready 3
    printf '\003'
    for _ in $(seq 600); do [ -z "$(left_over)" ] && break; sleep 0.05; done
  } | SHELL=/bin/sh script -qec "exec env $run_mark $launcher -n 3 sh $work/int.sh $work/int" \
    /dev/null >/dev/null
  status=${PIPESTATUS[1]}
  [ "$status" = 130 ] || fail "Ctrl-C: status $status"
  [ "$(cat "$work"/int.[0-2])" = $'cleaned\ncleaned\ncleaned' ] ||
    fail "Ctrl-C: clean-up: $(cat "$work"/int.[0-2])"
  none_left "Ctrl-C"

  # What a copy leaves running is ended once the copies are done, a daemon
  # in a session of its own included.
  start=$(date +%s%N)
  launch "background grandchild" 0 marked "$launcher" -n 2 sh -c '(setsid sleep 300 &); sleep 300 & exit 0'
  elapsed=$(ms_since "$start")
  [ "$elapsed" -lt 1500 ] || fail "background grandchild: took $elapsed ms"
  none_left "background grandchild"
}

# Neither the signal mask and dispositions the launcher inherits nor the
# descriptor limit stand in the way of the documented 4096 copies.
inherited_limits() {
  local block='use POSIX; sigprocmask(SIG_BLOCK, POSIX::SigSet->new(SIGCHLD)); exec @ARGV'
  local ignore='$SIG{CHLD} = "IGNORE"; exec @ARGV'
  launch "SIGCHLD blocked" 7 perl -e "$block" "$launcher" -n 2 sh -c 'exit $((KEST_INDEX * 7))'
  launch "SIGCHLD ignored" 7 perl -e "$ignore" "$launcher" -n 2 sh -c 'exit $((KEST_INDEX * 7))'
  launch "-n 1020 under 1024 descriptors" 9 sh -c 'ulimit -n 1024 && exec "$@"' - \
    perl -e "$block" "$launcher" -n 1020 sh -c '[ $KEST_INDEX = 1019 ] && exit 9; exit 0'
  launch "-n 4096 under 1024 descriptors" 0 sh -c 'ulimit -n 1024 && exec "$@"' - \
    perl -e "$ignore" "$launcher" -n 4096 /bin/true
}

linkage
launching
statuses
command_line
queued_exits
orphans
ends_as_a_whole
inherited_limits
[ "$failures" -eq 0 ] && echo "all end-to-end runs passed ($variant)"
[ "$failures" -eq 0 ]
