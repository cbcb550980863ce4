#!/bin/bash
# hosts-test.sh VARIANT LAUNCHER LIB_DIR: runs across pretend hosts h1, h2, h3
# (sshds of their own on 127.0.0.2-4, see pretend-hosts.sh), started over
# ssh with --rsh. Skips when the machine cannot bring the hosts up.
set -u
variant=$1 launcher=$(realpath "$2") lib_dir=$(realpath "$3")
. "$(dirname "$0")/preamble.sh"
. "$(dirname "$0")/pretend-hosts.sh"
export LD_LIBRARY_PATH=$lib_dir
hosts=$work/hosts
trap 'pretend_hosts_down "$hosts" 2>/dev/null; rm -rf "$work"' EXIT
pretend_hosts_up "$hosts" h1 h2 h3
# Hosts that fail: nothing listens on 127.0.0.9 here, and "stranger" (h1)
# has no way to log in.
cat - "$hosts/ssh_config" >"$work/ssh_config" <<EOF
Host down
  HostName 127.0.0.9
  ConnectTimeout 20
Host stranger
  HostName 127.0.0.2
  HostKeyAlias h1
  PubkeyAuthentication no
EOF
rsh="ssh -F $work/ssh_config"
cd "$work" || exit 1

# launch NAME STATUS ARGS...: runs the launcher over the pretend hosts;
# output lands in $work/out and $work/err.
launch() {
  local name=$1 status=$2
  shift 2
  timeout 120 "$launcher" --rsh "$rsh" "$@" >"$work/out" 2>"$work/err" </dev/null
  local got=$?
  [ "$got" -eq "$status" ] || fail "$name: status $got, want $status; stderr: $(head -3 "$work/err")"
}
# Every process the copies start carries this mark; none_left waits until
# no such process runs on any host (ending takes a grace period of 2 s).
run_mark=KEST_HOSTS_RUN=$$-$RANDOM

placement() {
  printf '# three hosts\nh1 slots=2\n\n  h2   slots=2  # two\nh3\n' >"$work/hostfile"
  local report='echo "$KEST_INDEX $(hostname) $KEST_COUNT $(pwd -P) ${FOO-unset} ${BAR-unset}"'
  FOO=foo BAR=bar launch "hostfile" 0 --hostfile "$work/hostfile" -x FOO sh -c "$report"
  sort "$work/out" >"$work/out.sorted"
  same "hostfile" "$work/out.sorted" "0 h1 5 $work foo unset
1 h1 5 $work foo unset
2 h2 5 $work foo unset
3 h2 5 $work foo unset
4 h3 5 $work foo unset
"
  same "hostfile" "$work/err" ""
  launch "--host with -n" 0 --host h3:2,h1 -n 2 sh -c "$report"
  sort "$work/out" >"$work/out.sorted"
  same "--host with -n" "$work/out.sorted" "0 h3 2 $work unset unset
1 h3 2 $work unset unset
"
  launch "more copies than slots" 1 --host h1:2,h2 -n 4 true
  same "more copies than slots" "$work/err" \
    $'kestlaunch: 4 copies asked for, but the hosts have only 3 slots\n'
  printf 'h1 slots=2\nh2 slots=two\n' >"$work/badfile"
  launch "malformed host line" 1 --hostfile "$work/badfile" true
  same "malformed host line" "$work/err" \
    "kestlaunch: $work/badfile:2: malformed host line 'h2 slots=two'"$'\n'
}

statuses() {
  local start elapsed
  start=$(date +%s%N)
  launch "failed copy" 5 --host h1,h2,h3 env "$run_mark" sh -c \
    '[ $KEST_INDEX = 1 ] && exit 5; trap "" TERM; sleep 300 & wait'
  elapsed=$((($(date +%s%N) - start) / 1000000))
  same "failed copy" "$work/err" $'kestlaunch: copy 1 on h2 exited with status 5; ending the run\n'
  [ "$elapsed" -lt 60000 ] || fail "failed copy: the run took $elapsed ms"
  none_left "failed copy" 10

  launch "missing program" 127 --host h1,h2 -n 2 "/nonexistent/$run_mark"
  grep -qxE "kestlaunch: host h[12]: cannot execute '/nonexistent/$run_mark': No such file or directory" \
    "$work/err" && [ "$(wc -l <"$work/err")" -eq 1 ] || fail "missing program: $(cat "$work/err")"

  # Hosts that cannot be reached or refuse the login: nothing starts.
  launch "unreachable host" 1 --host h1,down sh -c 'touch "ran.$KEST_INDEX"'
  grep -qx 'kestlaunch: host down: ssh: connect to host 127.0.0.9 port [0-9]*: Connection refused' \
    "$work/err" || fail "unreachable host: $(cat "$work/err")"
  launch "login refused" 1 --host stranger,h2 sh -c 'touch "ran.$KEST_INDEX"'
  grep -qx 'kestlaunch: host stranger: .*Permission denied (publickey).*' "$work/err" ||
    fail "login refused: $(cat "$work/err")"
  [ -z "$(ls "$work" | grep '^ran\.')" ] || fail "copies ran beside a host that failed"
}

output_and_input() {
  # awk writes in blocks that cut lines in two; lines come back whole.
  local lines=20000
  launch "output volume" 0 --host h1:2,h2:2,h3:2 awk -v lines=$lines 'BEGIN {
    i = ENVIRON["KEST_INDEX"]
    for (n = 0; n < lines; n++) {
      printf "%d %d out .........................................................\n", i, n
      printf "%d %d err ..........................\n", i, n > "/dev/stderr"
    }
    printf "%d tail without newline", i
  }'
  local i
  for i in 0 1 2 3 4 5; do
    awk -v i=$i -v lines=$lines 'BEGIN {
      for (n = 0; n < lines; n++)
        printf "%d %d out .........................................................\n", i, n
      printf "%d tail without newline", i }' >"$work/want.$i"
  done
  # Each copy's lines in order and whole; the tails end up glued to whatever
  # line follows them, so they are taken out first.
  sed -E 's/([0-5]) tail without newline/\n\1 tail without newline\n/g' "$work/out" |
    grep -v '^$' >"$work/out.split"
  for i in 0 1 2 3 4 5; do
    grep "^$i " "$work/out.split" >"$work/got.$i"
    printf '%s' "$(cat "$work/got.$i")" | cmp -s - "$work/want.$i" ||
      fail "output volume: copy $i's output differs"
  done
  [ "$(grep -c ' err \.*$' "$work/err")" -eq $((6 * lines)) ] ||
    fail "output volume: $(grep -c ' err \.*$' "$work/err") whole lines on stderr"
  [ "$(wc -c <"$work/out")" -eq "$(cat "$work"/want.* | wc -c)" ] || fail "output volume: bytes lost"

  # Standard input goes to copy 0, on whichever host it runs.
  seq 1000000 >"$work/input"
  timeout 120 "$launcher" --rsh "$rsh" --host h2,h3 sh -c \
    'if [ $KEST_INDEX = 0 ]; then md5sum; else cat; echo "$KEST_INDEX read"; fi' \
    <"$work/input" >"$work/out" 2>"$work/err"
  grep -qxF "$(md5sum <"$work/input")" "$work/out" && grep -qx '1 read' "$work/out" &&
    [ "$(wc -l <"$work/out")" -eq 2 ] || fail "input: $(cat "$work/out")"
  seq 5 | timeout 120 "$launcher" --rsh "$rsh" --host h3:2 sh -c 'cat; echo "$KEST_INDEX"' |
    sort >"$work/out"
  same "input from a pipe" "$work/out" $'0\n1\n1\n2\n3\n4\n5\n'
}

# A signal to the launcher reaches every host: copies get it, then after the
# grace period everything left is killed, what the copies started included.
signals() {
  local pid status
  env "$run_mark" "$launcher" --rsh "$rsh" --host h1,h2,h3 sh -c '
    case $KEST_INDEX in
    0) trap "echo cleaned >cleaned.0; exit 0" TERM ;;
    1) trap "" TERM ;;
    2) setsid sleep 300 & ;;
    esac
    sleep 300 & touch "ready.$KEST_INDEX"
    while :; do sleep 0.1; done' >"$work/out" 2>"$work/err" </dev/null &
  pid=$!
  ready 3
  kill -TERM "$pid"
  wait "$pid"
  status=$?
  [ "$status" -eq 143 ] || fail "SIGTERM: status $status; $(cat "$work/err")"
  [ -s "$work/cleaned.0" ] || fail "SIGTERM: copy 0 did not clean up"
  none_left "SIGTERM" 10
  rm -f "$work"/ready.*

  # The launcher killed outright: the agents lose it and end their hosts'
  # copies, even those that ignore SIGTERM, and what they started.
  env "$run_mark" "$launcher" --rsh "$rsh" --host h1,h2,h3 sh -c '
    trap "" TERM; setsid sleep 300 & sleep 300 & touch "ready.$KEST_INDEX"
    while :; do sleep 0.1; done' >/dev/null 2>&1 </dev/null &
  pid=$!
  ready 3
  kill -KILL "$pid"
  wait "$pid" 2>/dev/null
  none_left "launcher killed" 30
  local host
  for host in h1 h2 h3; do
    [ -z "$(pretend_hosts_procs "$hosts" "$host")" ] ||
      sleep 2 # sessions may take a moment to close
    [ -z "$(pretend_hosts_procs "$hosts" "$host")" ] ||
      fail "launcher killed: left on $host: $(ps -o pid=,args= -p "$(pretend_hosts_procs "$hosts" "$host" | paste -sd,)")"
  done
}

placement
statuses
output_and_input
signals
[ "$failures" -eq 0 ] && echo "all runs across hosts passed ($variant)"
[ "$failures" -eq 0 ]
