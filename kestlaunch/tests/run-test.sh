#!/bin/bash
# run-test.sh VARIANT LAUNCHER LIB_DIR [smoke]: end-to-end runs of the
# launcher over the stand-in run-time library in LIB_DIR, and a look at how it
# is linked. With "smoke", only the linkage and a few runs: what differs from
# one build of the launcher to the next.
set -u
variant=$1 launcher=$2 lib_dir=$3 mode=${4:-full}
. "$(dirname "$0")/preamble.sh"
export LD_LIBRARY_PATH=$lib_dir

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

# exits_while_stopped NAME N GO ARGS...: the launcher with ARGS, its stderr
# in $work/err. Once its N copies run it is stopped, GO is created, and it is
# continued only when every copy has exited, so that their exits reach it in
# one turn of its loop. Sets status to the launcher's.
exits_while_stopped() {
  local name=$1 n=$2 go=$3 pid copies
  shift 3
  env "$run_mark" "$launcher" "$@" >/dev/null 2>"$work/err" &
  pid=$!
  until_true 1200 eval '[ "$(pgrep -c -P $pid)" -ge $n ]'
  kill -STOP "$pid"
  copies=$(pgrep -P "$pid")
  touch "$go"
  all_exited() { local c; for c in $copies; do [ "$(proc_state "$c")" = Z ] || return 1; done; }
  until_true 1200 all_exited || fail "$name: copies did not exit"
  kill -CONT "$pid"
  wait "$pid"
  status=$?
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
  # Two failures that reach the launcher in one turn of its loop (it is
  # stopped meanwhile) count in the order the copies exited.
  local status
  exits_while_stopped "one turn" 2 "$work/exited.go" -n 2 sh -c '
    until [ -e "$0.go" ]; do sleep 0.01; done
    [ $KEST_INDEX = 1 ] && { echo $$ >"$0.new" && mv "$0.new" "$0"; exit 5; }
    until [ -s "$0" ] && [ "$(sed -n "s/^[^)]*) \(.\).*/\1/p" "/proc/$(cat "$0")/stat")" = Z ]; do
      sleep 0.01
    done
    exit 4' "$work/exited"
  [ "$status" = 5 ] || fail "first failure in one turn: status $status"
  grep -q "copy 1 exited with status 5" "$work/err" || fail "one turn: $(cat "$work/err")"
  none_left "first failure in one turn"

  launch "killed by a signal" 143 "$launcher" -n 2 sh -c '[ $KEST_INDEX = 1 ] && kill -TERM $$; exit 0'

  launch "--debug" 6 "$launcher" --debug -n 2 sh -c 'exit 6'
  grep -qx 'Job \[[0-9]*,1\] has launched' "$work/err" || fail "--debug: no launch line: $(cat "$work/err")"
  [ "$(tail -1 "$work/err")" = "exiting with status 6" ] || fail "--debug: no exit line"
  grep -q '^kestlaunch: copy [01] exited with status 6; ending the run$' "$work/err" ||
    fail "--debug: no line about the failed copy"
  [ "$(wc -l <"$work/err")" -eq 3 ] || fail "--debug: extra lines: $(cat "$work/err")"

  local marker=missing-$$-$RANDOM
  launch "missing program" 127 "$launcher" -n 3 "/nonexistent/$marker"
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

# Copies that all exit while the launcher is stopped: their exits reach it
# in one turn of its loop, with the signal notes queued behind them.
queued_exits() {
  local status
  exits_while_stopped "queued exits" 8 "$work/go" \
    -n 8 sh -c 'until [ -e "$0" ]; do sleep 0.01; done' "$work/go"
  [ "$status" = 0 ] || fail "queued exits: status $status"
  same "queued exits" "$work/err" ""
  none_left "queued exits"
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
  # A launcher killed outright cannot remove its (empty) control group.
  local cgroup_dir
  for cgroup_dir in $(findmnt -nt cgroup2 -o TARGET); do
    find "$cgroup_dir" -maxdepth 3 -type d -name "kestlaunch-$pid" -exec rmdir {} + 2>/dev/null
  done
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

# Neither the signal mask and dispositions the launcher inherits nor the
# descriptor limit stand in the way of the documented 4096 copies.
inherited_limits() {
  local block='use POSIX; sigprocmask(SIG_BLOCK, POSIX::SigSet->new(SIGCHLD)); exec @ARGV'
  local ignore='$SIG{CHLD} = "IGNORE"; exec @ARGV'
  launch "SIGCHLD blocked" 7 perl -e "$block" "$launcher" -n 2 sh -c 'exit $((KEST_INDEX * 7))'
  launch "SIGCHLD ignored" 7 perl -e "$ignore" "$launcher" -n 2 sh -c 'exit $((KEST_INDEX * 7))'
  launch "-n 60 under 64 descriptors" 9 sh -c 'ulimit -n 64 && exec "$@"' - \
    perl -e "$block" "$launcher" -n 60 sh -c '[ $KEST_INDEX = 59 ] && exit 9; exit 0'
  launch "-n 4096 under 1024 descriptors" 0 sh -c 'ulimit -n 1024 && exec "$@"' - \
    perl -e "$ignore" "$launcher" -n 4096 /bin/true
}

linkage
if [ "$mode" = smoke ]; then
  launch "-n 3 echo" 0 "$launcher" -n 3 echo hello
  same "-n 3 echo" "$work/out" $'hello\nhello\nhello\n'
  launch "a failed copy" 3 "$launcher" -n 2 sh -c 'exit 3'
  launch "--debug --halt" 0 "$launcher" --debug --halt
  same "--debug --halt" "$work/err" $'exiting with status 0\n'
else
  for case in launching statuses command_line queued_exits orphans inherited_limits; do
    start=$SECONDS
    $case
    echo "-- $case: $((SECONDS - start)) s"
  done
fi
[ "$failures" -eq 0 ] && echo "all end-to-end runs passed ($variant, $mode)"
[ "$failures" -eq 0 ]
