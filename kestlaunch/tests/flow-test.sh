#!/bin/bash
# flow-test.sh VARIANT LAUNCHER DOUBLE_DIR: drives the launcher through every
# path of its flow against the scripted double of the run-time libraries and
# compares the whole trace (double's calls and launcher's own lines, in order).
set -u
variant=$1 launcher=$2 double_dir=$3
. "$(dirname "$0")/preamble.sh"

# flow NAME STATUS SCRIPT ARGS...: runs the launcher with the double scripted
# by SCRIPT; the expected trace comes on stdin.
flow() {
  local name=$1 status=$2 script=$3
  shift 3
  cat >"$work/want"
  KEST_DOUBLE=$script LD_LIBRARY_PATH=$double_dir "$launcher" "$@" >"$work/out" 2>"$work/err"
  local got=$?
  [ "$got" -eq "$status" ] || fail "$name: status $got, want $status"
  [ -s "$work/out" ] && fail "$name: wrote to stdout: $(head -3 "$work/out")"
  diff -u "$work/want" "$work/err" >"$work/diff" || fail "$name: trace differs:"$'\n'"$(cat "$work/diff")"
}

init='double: kest_submit_init argc=2 args=[prog] reserved=null -> 0
double: post_receive peer=wildcard tag=1 flags=1 handler=kest_daemon_recv data=null'
submit='double: kest_submit_job argv=unchanged reserved=null trackers=two -> 0'
launched='double: kest_util_print_jobids(77)
double: brev_output(0) Job job-77 has launched'
finalize() {
  printf 'double: kest_submit_finalize\ndouble: kest_finalize: job references %s, exit status %s\n' "$1" "$2"
  printf 'double: kest_session_dir_cleanup(0xfffffffe)\ndouble: kest_proc_info_finalize\n'
}

startup_and_halt() {
  flow "init refused" 1 "init=-5 debug=1" --debug -x <<'EOF2'
double: kest_submit_init argc=3 args=[--debug -x] reserved=null -> -5
EOF2
  flow "halt accepted" 0 "halt_request=1 status=4 debug=1 turns=.,E9,S" prog <<EOF2
$init
double: kest_submit_halt -> -145
double: turn 1
double: turn 2
double:   exit status set to 9
double: turn 3
double:   event base stops
$(finalize 1 0)
exiting with status 0
EOF2
  flow "halt with the event base already stopped" 0 "halt_request=1 stopped=1 status=3" prog <<EOF2
$init
double: kest_submit_halt -> -145
double:   event base stops
$(finalize 1 0)
EOF2
  flow "halt refused" 1 "halt_request=1 halt=0" prog <<EOF2
$init
double: kest_submit_halt -> 0
$(finalize 1 1)
EOF2
  flow "halt refused after a failure" 6 "halt_request=1 halt=-1 status=6" prog <<EOF2
$init
double: kest_submit_halt -> -1
$(finalize 1 6)
EOF2
}

submission() {
  flow "submission refused" 1 "submit=-1 debug=1" prog <<EOF2
$init
double: kest_submit_job argv=unchanged reserved=null trackers=two -> -1
$(finalize 1 1)
exiting with status 1
EOF2
  flow "submission refused after a failure" 5 "submit=-1 status=5" prog <<EOF2
$init
double: kest_submit_job argv=unchanged reserved=null trackers=two -> -1
$(finalize 1 5)
EOF2
  flow "launch then completion" 3 "debug=1 turns=.,L0,C3" prog <<EOF2
$init
$submit
double: turn 1
double: turn 2
double:   launch callback, status 0
$launched
double: turn 3
double:   completion callback, status 3
double: finish_local procs=null
$(finalize 3 3)
exiting with status 3
EOF2
  # The exit line follows the debug flag as the finalisation leaves it.
  flow "debug flag set by the finalisation" 3 "final_debug=1 turns=L0,C3" prog <<EOF2
$init
$submit
double: turn 1
double:   launch callback, status 0
double: turn 2
double:   completion callback, status 3
double: finish_local procs=null
$(finalize 3 3)
exiting with status 3
EOF2
  flow "failed launch" 2 "debug=1 final_debug=0 turns=L2" prog <<EOF2
$init
$submit
double: turn 1
double:   launch callback, status 2
$launched
$(finalize 2 2)
EOF2
  flow "completion before launch" 0 "turns=C0+L0" prog <<EOF2
$init
$submit
double: turn 1
double:   completion callback, status 0
double:   launch callback, status 0
double: finish_local procs=null
$(finalize 3 0)
EOF2
  flow "not a launcher process" 0 "flags=3 threads=1 turns=L0,C0" prog <<EOF2
$init
$submit
double: turn 1
double:   launch callback, status 0
double: turn 2
double:   completion callback, status 0
$(finalize 3 0)
EOF2
}

statuses() {
  flow "earlier failure stays" 5 "status=5 turns=L0,C3" prog <<EOF2
$init
$submit
double: turn 1
double:   launch callback, status 0
double: turn 2
double:   completion callback, status 3
double: finish_local procs=null
$(finalize 3 5)
EOF2
  flow "failure set during the run stays" 7 "turns=L0+E7,C3" prog <<EOF2
$init
$submit
double: turn 1
double:   launch callback, status 0
double:   exit status set to 7
double: turn 2
double:   completion callback, status 3
double: finish_local procs=null
$(finalize 3 7)
EOF2
  flow "callbacks run twice" 4 "threads=1 turns=L0+L0,C0+C4" prog <<EOF2
$init
$submit
double: turn 1
double:   launch callback, status 0
double:   launch callback, status 0
double: turn 2
double:   completion callback, status 0
double:   completion callback, status 4
double: finish_local procs=null
$(finalize 5 4)
EOF2
  flow "references taken from two threads" 0 "threads=1 turns=T100000,C0" prog <<EOF2
$init
$submit
double: turn 1
double:   launch callback 100000 times from each of two threads
double: turn 2
double:   completion callback, status 0
double: finish_local procs=null
$(finalize 200002 0)
EOF2
  flow "second launch report overwrites the first" 2 "turns=L0+L2" prog <<EOF2
$init
$submit
double: turn 1
double:   launch callback, status 0
double:   launch callback, status 2
$(finalize 3 2)
EOF2
  # exit() keeps eight bits: 256 would otherwise read as success.
  flow "status that is a multiple of 256" 1 "debug=1 status=256 turns=L0,C0" prog <<EOF2
$init
$submit
double: turn 1
double:   launch callback, status 0
$launched
double: turn 2
double:   completion callback, status 0
double: finish_local procs=null
$(finalize 3 256)
exiting with status 256
EOF2
}

event_base_stops() {
  flow "stop before launch" 0 "debug=1 turns=.,S" prog <<EOF2
$init
$submit
double: turn 1
double: turn 2
double:   event base stops
double: brev_output(0) Job UNKNOWN has launched
$(finalize 1 0)
exiting with status 0
EOF2
  flow "stopped by the submission" 0 "debug=1 stopped=1" prog <<EOF2
$init
$submit
double:   event base stops
double: brev_output(0) Job UNKNOWN has launched
$(finalize 1 0)
exiting with status 0
EOF2
  flow "stop with the launch" 0 "turns=L0+S" prog <<EOF2
$init
$submit
double: turn 1
double:   launch callback, status 0
double:   event base stops
$(finalize 2 0)
EOF2
  flow "stop during the completion wait" 0 "turns=L0,.,S" prog <<EOF2
$init
$submit
double: turn 1
double:   launch callback, status 0
double: turn 2
double: turn 3
double:   event base stops
double: finish_local procs=null
$(finalize 2 0)
EOF2
  flow "callbacks without a job object" 0 "debug=1 turns=l0,c0" prog <<EOF2
$init
$submit
double: turn 1
double:   launch callback, status 0, no job
double: brev_output(0) Job UNKNOWN has launched
double: turn 2
double:   completion callback, status 0, no job
double: finish_local procs=null
$(finalize 1 0)
exiting with status 0
EOF2
}

startup_and_halt
submission
statuses
event_base_stops
[ "$failures" -eq 0 ] && echo "all launcher flows passed ($variant)"
[ "$failures" -eq 0 ]
