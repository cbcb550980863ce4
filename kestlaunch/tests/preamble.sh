# Sourced by the test scripts: skips a variant this processor cannot run, and
# sets up a scratch folder, the failure count and the helpers that find a
# run's processes.
if ! "$(dirname "$launcher")/../../tools/cpu-check" "$variant"; then
  echo "skipped: this processor cannot run the $variant build"
  exit 77
fi
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
failures=0

fail() { echo "FAIL: $*"; failures=$((failures + 1)); }

# launch NAME STATUS ARGS...: runs ARGS; output lands in $work/out and
# $work/err, a sorted copy of the output in $work/out.sorted.
launch() {
  local name=$1 status=$2
  shift 2
  "$@" >"$work/out" 2>"$work/err" </dev/null
  local got=$?
  sort "$work/out" >"$work/out.sorted"
  [ "$got" -eq "$status" ] || fail "$name: status $got, want $status; stderr: $(head -3 "$work/err")"
}

same() { # NAME FILE TEXT
  printf '%s' "$3" | cmp -s - "$2" || fail "$1: $(basename "$2") is: $(head -c 300 "$2")"
}

# Every process of a case started with `marked` carries the case's mark in
# its environment; left_over lists those still alive (a zombie's environment
# reads empty). Each case takes a new mark with new_mark.
new_mark() { run_mark=KEST_TEST_RUN=$$-$RANDOM-$RANDOM; }
new_mark
marked() { env "$run_mark" "$@"; }
left_over() { grep -lsxzF "$run_mark" /proc/[0-9]*/environ | cut -d/ -f3; }
none_left() { # NAME [SECONDS]: waits up to SECONDS for them to end
  local left
  for _ in $(seq $((${2:-0} * 20 + 1))); do
    left=$(left_over)
    [ -z "$left" ] && return
    sleep 0.05
  done
  fail "$1: left running: $(ps -o pid=,args= -p "$(echo $left | tr ' ' ,)")"
  kill -KILL $left 2>/dev/null
}

# until_true TRIES COMMAND...: polls COMMAND every 50 ms; false when it never
# held. Ceilings are generous: they only bound a test that would hang.
until_true() {
  local tries=$1
  shift
  for _ in $(seq "$tries"); do
    "$@" && return 0
    sleep 0.05
  done
  return 1
}
# ready N: waits until the copies have created N files $work/ready.*.
count_ready() { [ "$(find "$work" -name 'ready.*' | wc -l)" -ge "$1" ]; }
ready() { until_true 1200 count_ready "$1" || fail "copies did not get ready"; }
# The one-letter state of a process ("" once it is gone).
proc_state() { sed -n 's/^[^)]*) \(.\).*/\1/p' "/proc/$1/stat" 2>/dev/null; }
