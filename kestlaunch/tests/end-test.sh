#!/bin/bash
# end-test.sh VARIANT LAUNCHER LIB_DIR: how a run ends, on real processes over
# the stand-in run-time library in LIB_DIR: every signal the launcher can
# receive, a failed copy, a copy's `kill 0`, signals while a large run is
# still starting, what the copies leave behind (in the run's control group
# and without one), a closed output pipe, and the keys of a terminal.
set -u
variant=$1 launcher=$2 lib_dir=$3
. "$(dirname "$0")/preamble.sh"
export LD_LIBRARY_PATH=$lib_dir
ulimit -c 0 # copies ended by SIGQUIT and the like would leave cores

# A copy that marks itself ready, runs a sleep in its process group and
# waits: any signal that ends a process ends it.
cat >"$work/idle.sh" <<'EOF'
sleep 300 &
touch "$1/ready.$KEST_INDEX"
wait
EOF
# start_run N SCRIPT ARGS...: the launcher in the background with N marked
# copies of sh SCRIPT ARGS; $pid is the launcher, $work/err its stderr.
start_run() {
  local n=$1
  shift
  rm -f "$work"/ready.*
  # A shell's background job starts with SIGINT and SIGQUIT ignored; a
  # signal ignored at start stays ignored, so they get back their default.
  env "$run_mark" perl -e '$SIG{INT} = $SIG{QUIT} = "DEFAULT"; exec @ARGV' \
    "$launcher" -n "$n" sh "$@" >"$work/out" 2>"$work/err" </dev/null &
  pid=$!
  ready "$n"
}
# end_run NAME STATUS: waits for the launcher; its status must be STATUS and
# nothing of the run may be left.
end_run() {
  wait "$pid"
  local status=$?
  [ "$status" = "$2" ] || fail "$1: status $status, want $2; stderr: $(head -3 "$work/err")"
  none_left "$1"
  new_mark
}

# USR1 and USR2 reach every copy, and the run goes on.
signals_passed_on() {
  cat >"$work/user.sh" <<'EOF'
trap 'echo USR1 >>"$1/got.$KEST_INDEX"' USR1
trap 'echo USR2 >>"$1/got.$KEST_INDEX"' USR2
touch "$1/ready.$KEST_INDEX"
until [ -e "$1/finish" ]; do sleep 0.05; done
EOF
  start_run 2 "$work/user.sh" "$work"
  kill -USR1 "$pid"
  until_true 1200 eval '[ "$(cat "$work"/got.* 2>/dev/null | wc -l)" -ge 2 ]'
  kill -USR2 "$pid"
  until_true 1200 eval '[ "$(cat "$work"/got.* 2>/dev/null | wc -l)" -ge 4 ]'
  [ "$(cat "$work"/got.0)" = $'USR1\nUSR2' ] && [ "$(cat "$work"/got.1)" = $'USR1\nUSR2' ] ||
    fail "USR1/USR2: copies got: $(cat "$work"/got.*)"
  touch "$work/finish"
  end_run "USR1/USR2" 0
  same "USR1/USR2" "$work/err" ""
}

# Every other signal whose default would end the launcher ends the run as
# a whole, with status 128+SIG. The runs go side by side.
signals_ending_the_run() {
  local sig pids=() sigs=(QUIT ALRM PIPE XCPU XFSZ VTALRM PROF PWR STKFLT SYS TRAP IO RTMIN
    RTMIN+5 RTMAX)
  for sig in "${sigs[@]}"; do
    mkdir "$work/$sig"
    env "$run_mark" perl -e '$SIG{QUIT} = "DEFAULT"; exec @ARGV' \
      "$launcher" -n 2 sh "$work/idle.sh" "$work/$sig" >/dev/null 2>&1 </dev/null &
    pids+=($!)
  done
  ready $((2 * ${#sigs[@]}))
  for i in "${!sigs[@]}"; do kill -s "${sigs[i]}" "${pids[i]}"; done
  for i in "${!sigs[@]}"; do
    wait "${pids[i]}"
    local status=$? want=$((128 + $(kill -l "${sigs[i]}")))
    [ "$status" = "$want" ] || fail "SIG${sigs[i]}: status $status, want $want"
  done
  none_left "signals that end the run"
  new_mark
}

# SIGTERM: copies that have it get it once; after the grace period
# everything left of the run is killed, what the copies started in a new
# session included.
terminated() {
  cat >"$work/term.sh" <<'EOF'
case $KEST_INDEX in
0) trap 'echo cleaned >"$1/cleaned"; exit 0' TERM ;;
1) trap '' TERM ;;
2) setsid sleep 300 & ;;
esac
sleep 300 &
touch "$1/ready.$KEST_INDEX"
while :; do sleep 0.1; done
EOF
  start_run 3 "$work/term.sh" "$work"
  kill -TERM "$pid"
  end_run "SIGTERM" 143
  [ -s "$work/cleaned" ] || fail "SIGTERM: copy 0 did not clean up within the grace period"
}

# SIGTSTP to the launcher alone stops the copies and then the launcher;
# SIGCONT continues them. Once ready, a copy is one process that starts no
# other: a shell stopped while it waits for a vfork child to exec cannot
# stop itself until it is continued.
stopped_and_continued() {
  cat >"$work/stop.sh" <<'EOF'
touch "$1/ready.$KEST_INDEX"
exec perl -e 'select undef, undef, undef, 0.05 until -e $ARGV[0]' "$1/finish"
EOF
  start_run 2 "$work/stop.sh" "$work"
  local copies
  copies=$(pgrep -P "$pid")
  all_in_state() { # STATE: the launcher and every copy
    local p
    for p in "$pid" $copies; do [ "$(proc_state "$p")" = "$1" ] || return 1; done
  }
  none_stopped() {
    local p
    for p in "$pid" $copies; do [ "$(proc_state "$p")" != T ] || return 1; done
  }
  kill -TSTP "$pid"
  until_true 1200 all_in_state T ||
    fail "SIGTSTP: not all stopped: $(ps -o pid=,stat=,args= -p "$(echo "$pid" $copies | tr ' ' ,)")"
  kill -CONT "$pid"
  until_true 1200 none_stopped || fail "SIGCONT: not all continued"
  touch "$work/finish"
  end_run "SIGTSTP/SIGCONT" 0
}

# A copy that fails ends the run at once: the others get SIGTERM, and one
# line says which copy and how.
failed_copy() {
  cat >"$work/fail.sh" <<'EOF'
[ $KEST_INDEX = 1 ] && trap 'echo stopped >"$1/stopped"; exit 0' TERM
touch "$1/ready.$KEST_INDEX"
until [ -e "$1/go" ]; do sleep 0.05; done
[ $KEST_INDEX = 0 ] && [ "$2" = exit ] && exit 3
[ $KEST_INDEX = 2 ] && [ "$2" = kill ] && kill -KILL $$
sleep 300 & wait
EOF
  start_run 3 "$work/fail.sh" "$work" exit
  touch "$work/go"
  end_run "failed copy" 3
  # (A copy's shell may add its own lines.)
  same "failed copy" <(grep kestlaunch "$work/err") $'kestlaunch: copy 0 exited with status 3; ending the run\n'
  [ -s "$work/stopped" ] || fail "failed copy: copy 1 had no SIGTERM"
  rm -f "$work/go" "$work/stopped"

  start_run 3 "$work/fail.sh" "$work" kill
  touch "$work/go"
  end_run "copy killed" 137
  same "copy killed" <(grep kestlaunch "$work/err") $'kestlaunch: copy 2 ended by signal SIGKILL; ending the run\n'
  rm -f "$work/go"
}

# A copy's `kill 0` reaches its own process group only: the script that
# called the launcher goes on.
kill_zero() {
  marked sh -c '"$1" -n 3 sh -c "trap \"kill 0\" EXIT
      [ \$KEST_INDEX = 1 ] && { trap \"\" TERM; kill 0; exit 5; }
      sleep 300"
    echo "caller goes on after status $?"' - "$launcher" >"$work/out" 2>"$work/err" </dev/null
  local status=$?
  [ "$status" = 0 ] || fail "kill 0: the caller ended with status $status"
  same "kill 0" "$work/out" $'caller goes on after status 5\n'
  none_left "kill 0"
  new_mark
}

# A signal while a large run is still starting stops the starting at once,
# and every copy started by then gets the signal before any SIGKILL. The
# launcher is stopped while the signal is sent, so that it finds the
# signal before its next copy; the copies it started meanwhile are counted.
signal_while_starting() {
  cat >"$work/start.sh" <<'EOF'
trap 'echo >>"$1/term"; exit 0' TERM
echo >>"$1/ready"
sleep 300 & wait
EOF
  rm -f "$work/ready" "$work/term"
  env "$run_mark" "$launcher" -n 4000 sh "$work/start.sh" "$work" >/dev/null 2>"$work/err" </dev/null &
  pid=$!
  until_true 2400 test -s "$work/ready" || fail "signal while starting: no copy started"
  kill -STOP "$pid"
  local started
  started=$(pgrep -c -P "$pid")
  kill -TERM "$pid"
  kill -CONT "$pid"
  end_run "signal while starting" 143
  local ready term
  ready=$(wc -l <"$work/ready")
  term=$(wc -l <"$work/term" 2>/dev/null || echo 0)
  if [ "$started" -ge 4000 ]; then
    echo "note: signal while starting: every copy had started before the signal"
  elif [ "$ready" -gt $((started + 1)) ]; then
    fail "signal while starting: $ready copies ran, $started had started at the signal"
  fi
  echo "signal while starting: $started copies started before the signal, $ready ran"
  [ "$term" -ge "$ready" ] || fail "signal while starting: $ready copies ran, $term had SIGTERM"
}

# The cgroup v2 tree, and the group this shell is in.
cgroup_root=$(findmnt -nt cgroup2 -o TARGET | head -1)
own_cgroup=$(sed -n 's/^0:://p' /proc/self/cgroup)
own_cgroup=${own_cgroup%/}
cgroup_writable() { [ -n "$cgroup_root" ] && [ -w "$cgroup_root$own_cgroup" ]; }
# without_cgroup ARGS...: runs ARGS in a control group that may have no
# group below it, so that the launcher falls back to its subreaper passes.
test_cgroup=$cgroup_root$own_cgroup/kesttest-$$
without_cgroup() {
  [ -d "$test_cgroup" ] || mkdir "$test_cgroup" && echo 0 >"$test_cgroup/cgroup.max.descendants" ||
    return 1
  sh -c 'echo $$ >"$1/cgroup.procs" && shift && exec "$@"' - "$test_cgroup" "$@"
}

# What the copies leave running ends with the run, a process that keeps
# changing its pid included; a child the launcher had before the run does
# not. MODE is "cgroup" or "passes".
left_behind() {
  local mode=$1 wrap="" hop
  [ "$mode" = passes ] && wrap=without_cgroup
  # A process that forks and exits, over and over; with an argument it
  # ignores SIGTERM too.
  hop='$SIG{TERM} = "IGNORE" if @ARGV; while (1) { my $c = fork; exit 0 if $c; select(undef, undef, undef, 0.0002) if defined $c }'
  for ignore in "" 1; do
    launch "$mode: pid-changing process" 0 $wrap env "$run_mark" sh -c \
      'sleep 301 & exec "$@"' - "$launcher" -n 2 sh -c '
      grep -q kestlaunch- /proc/self/cgroup && echo in-group
      perl -e "$0" $1 &
      (setsid sleep 300 &)
      sleep 0.2; exit 0' "$hop" $ignore
    [ "$mode" = cgroup ] && ! grep -q in-group "$work/out" && fail "cgroup: copies not in the run's group"
    [ "$mode" = passes ] && grep -q in-group "$work/out" && fail "passes: copies in a group"
    # The sleep started before the launcher is the only one left.
    local left
    left=$(left_over)
    if [ "$(wc -w <<<"$left")" != 1 ] || [ "$(ps -o args= -p "$left")" != "sleep 301" ]; then
      fail "$mode: left: $(ps -o pid=,ppid=,args= -p "$(echo $left 0 | tr ' ' ,)")"
    fi
    kill -KILL $left 2>/dev/null
    new_mark
  done
  [ -d "$test_cgroup" ] && ! until_true 200 rmdir "$test_cgroup" 2>/dev/null &&
    fail "cannot remove $test_cgroup"
}

containment() {
  if cgroup_writable; then
    left_behind cgroup
    left_behind passes
  else
    echo "note: cgroup v2 is not writable here: every run uses the subreaper passes"
    left_behind passes
  fi
}

# The launcher's output into a pipe that closes: nothing is left, and the
# launcher ends by its status, not by SIGPIPE.
closed_pipe() {
  local status
  marked perl -e 'system @ARGV; exit(($? & 127) ? 200 : $? >> 8)' "$launcher" --debug -n 2 \
    sh -c 'yes "copy $KEST_INDEX"' 2>&1 </dev/null | head -1 >"$work/out"
  status=${PIPESTATUS[0]}
  [ "$status" = 141 ] || fail "closed pipe: status $status"
  none_left "closed pipe"
  new_mark
}

# In a terminal with job control: Ctrl-C reaches the copies once, through the
# launcher; Ctrl-Z stops them with the launcher and fg continues them; copy 0
# reads the terminal.
terminal() {
  cat >"$work/tty.sh" <<'EOF'
trap 'echo cleaned >>"$1/int.$KEST_INDEX"; exit 1' INT
if [ $KEST_INDEX = 0 ]; then read -r line; echo "read: $line" >"$1/line"; fi
# Nothing is started once the copy is ready (see stopped_and_continued).
sleep 300 &
touch "$1/ready.$KEST_INDEX"
wait
EOF
  local copies=""
  copies_in_state() { # STATE
    local c
    copies=$(pgrep -f "$work/tty.sh")
    [ -n "$copies" ] || return 1
    for c in $copies; do [ "$(proc_state "$c")" = "$1" ] || return 1; done
  }
  copies_not_stopped() {
    local c
    for c in $copies; do [ "$(proc_state "$c")" != T ] || return 1; done
  }
  {
    printf '%s\n' "$(printf '%q ' env "$run_mark" "$launcher" -n 3 sh "$work/tty.sh" "$work")"
    until_true 1200 test -e "$work/ready.1"
    printf 'a line\n'
    ready 3
    printf '\032'
    until_true 1200 copies_in_state T || fail "Ctrl-Z: copies not stopped"
    printf 'fg; echo "status $?" >%q\n' "$work/status"
    until_true 1200 copies_not_stopped || fail "fg: copies not continued"
    printf '\003'
    until_true 1200 test -s "$work/status"
    printf 'exit\n'
  } | SHELL=/bin/bash script -qec "bash --norc --noprofile -i" /dev/null >"$work/tty.out" 2>&1
  [ "$(cat "$work/status" 2>/dev/null)" = "status 130" ] ||
    fail "Ctrl-C: $(cat "$work/status" 2>/dev/null); terminal: $(tail -c 300 "$work/tty.out")"
  [ "$(cat "$work"/int.[0-2] 2>/dev/null)" = $'cleaned\ncleaned\ncleaned' ] ||
    fail "Ctrl-C: clean-up: $(cat "$work"/int.[0-2] 2>/dev/null)"
  [ "$(cat "$work/line" 2>/dev/null)" = "read: a line" ] || fail "copy 0 did not read the terminal"
  none_left "terminal"
  new_mark
}

for case in signals_passed_on signals_ending_the_run terminated stopped_and_continued failed_copy \
  kill_zero signal_while_starting containment closed_pipe terminal; do
  find "$work" -mindepth 1 ! -name '*.sh' -delete
  start=$SECONDS
  $case
  echo "-- $case: $((SECONDS - start)) s"
done
[ "$failures" -eq 0 ] && echo "every way a run ends passed ($variant)"
[ "$failures" -eq 0 ]
