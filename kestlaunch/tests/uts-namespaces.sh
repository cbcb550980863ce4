# Sourced by the pretend hosts and the pretend cluster: each pretend host is a
# UTS namespace of its own, whose processes are found and ended through /proc.
# uts_skip WHY...: the case cannot run on this machine (ctest's skip status).
# uts_of PID: the UTS namespace of a process, as the kernel names it.
# uts_procs NS [PID]: every process in namespace NS, PID left out.
# uts_procs_listed FILE NAME: the processes in the namespace of NAME's line of
# FILE ("NAME PID" lines), that PID left out.
# uts_end_listed FILE: ends, in the order of FILE's "NAME PID" lines, each PID
# and everything else in its namespace.
uts_skip() {
  echo "skipped: $*" >&2
  exit 77
}

uts_of() { readlink "/proc/$1/ns/uts" 2>/dev/null; }

# Never this machine's own namespace: that would be every process here.
uts_procs() {
  local ns=$1
  [ -n "$ns" ] && [ "$ns" != "$(uts_of $$)" ] || return 0
  find /proc -mindepth 3 -maxdepth 3 -path '/proc/[0-9]*/ns/uts' -printf '%h %l\n' 2>/dev/null |
    awk -v ns="$ns" -v skip="${2:-}" '$2 == ns { split($1, p, "/"); if (p[3] != skip) print p[3] }'
}

uts_procs_listed() {
  local pid
  pid=$(awk -v n="$2" '$1 == n {print $2}' "$1")
  uts_procs "$(uts_of "$pid")" "$pid"
}

uts_end_listed() {
  local name pid left ns
  while read -r name pid; do
    # The namespace is read while its first process still lives.
    ns=$(uts_of "$pid")
    kill -KILL "$pid" 2>/dev/null
    for _ in 1 2 3; do
      left=$(uts_procs "$ns")
      [ -z "$left" ] && break
      kill -KILL $left 2>/dev/null
      sleep 0.05
    done
    wait "$pid" 2>/dev/null
  done <"$1"
}
