#!/bin/bash
# A private Slurm cluster on this machine, loopback only. Sourced (so that the
# daemons stay children of the caller, which reaps them) or run as
# pretend-cluster.sh up|down|procs ARGS.
#
# pretend_cluster_up DIR NODE...: munge on a socket and key of its own,
# slurmctld, and one slurmd per NODE, each in a UTS namespace with the node's
# name, on 127.0.0.2, 127.0.0.3, ... in turn, 2 CPUs each, all in one
# partition. Writes DIR/slurm.conf (exported as SLURM_CONF) and DIR/daemons
# (one "NAME PID" line per daemon). Exits with 77 when this machine cannot do
# it.
# pretend_cluster_down DIR: ends the daemons and whatever runs on the nodes.
# pretend_cluster_procs DIR NODE: the processes running on NODE, its slurmd
# left out.
. "$(dirname "${BASH_SOURCE[0]}")/uts-namespaces.sh"

pretend_cluster_down() {
  local dir=$1
  [ -f "$dir/daemons" ] || return 0
  # slurmd first, so that nothing is restarted on the nodes.
  uts_end_listed <(tac "$dir/daemons")
  rm -f "$dir/daemons"
}

pretend_cluster_free_ports() {
  python3 - "$1" <<'EOF'
import socket, sys
held = []
for _ in range(int(sys.argv[1])):
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    held.append(s)
print(" ".join(str(s.getsockname()[1]) for s in held))
EOF
}

# waits pretend_cluster_up to 20 s for COMMAND to succeed.
pretend_cluster_await() {
  for _ in $(seq 400); do
    "$@" >/dev/null 2>&1 && return 0
    sleep 0.05
  done
  return 1
}

pretend_cluster_up() {
  local dir=$1
  shift
  for tool in munged slurmctld slurmd slurmstepd srun sinfo unshare python3; do
    PATH=$PATH:/usr/sbin command -v "$tool" >/dev/null || uts_skip "$tool is not installed"
  done
  [ "$(id -u)" -eq 0 ] || uts_skip "a private Slurm cluster needs root"
  unshare --uts true 2>/dev/null || uts_skip "UTS namespaces are not available here"
  mkdir -p "$dir/state" || exit 1
  chmod 700 "$dir"
  : >"$dir/daemons"
  dd if=/dev/urandom of="$dir/munge.key" bs=1024 count=1 status=none
  chmod 600 "$dir/munge.key"
  PATH=$PATH:/usr/sbin munged --foreground --force --socket="$dir/munge.sock" \
    --key-file="$dir/munge.key" --pid-file="$dir/munged.pid" --log-file="$dir/munged.log" \
    --seed-file="$dir/munged.seed" >/dev/null 2>>"$dir/daemons.log" &
  echo "munged $!" >>"$dir/daemons"
  if ! pretend_cluster_await test -S "$dir/munge.sock"; then
    echo "pretend-cluster: munged did not start: $(tail -3 "$dir/daemons.log")" >&2
    pretend_cluster_down "$dir"
    exit 1
  fi

  local ports ctld_port node_port i=2 nodes
  ports=$(pretend_cluster_free_ports $(($# + 1)))
  ctld_port=${ports%% *}
  ports=${ports#* }
  nodes=$(
    IFS=,
    echo "$*"
  )
  cat >"$dir/slurm.conf" <<EOF
ClusterName=pretend
SlurmctldHost=slurmctl(127.0.0.1)
SlurmctldPort=$ctld_port
SlurmUser=root
SlurmdUser=root
AuthType=auth/munge
CredType=cred/munge
AuthInfo=socket=$dir/munge.sock
StateSaveLocation=$dir/state
SlurmdSpoolDir=$dir/spool-%n
SlurmctldPidFile=$dir/slurmctld.pid
SlurmdPidFile=$dir/slurmd-%n.pid
SlurmctldLogFile=$dir/slurmctld.log
SlurmdLogFile=$dir/slurmd-%n.log
SlurmctldDebug=info
SlurmdDebug=info
ProctrackType=proctrack/linuxproc
TaskPlugin=task/none
JobAcctGatherType=jobacct_gather/none
AccountingStorageType=accounting_storage/none
JobCompType=jobcomp/none
SchedulerType=sched/builtin
SelectType=select/cons_tres
SelectTypeParameters=CR_CPU
SlurmdParameters=config_overrides
ReturnToService=2
MpiDefault=none
MailProg=/bin/true
KillWait=2
InactiveLimit=0
SlurmdTimeout=60
MessageTimeout=20
EOF
  for name in "$@"; do
    node_port=${ports%% *}
    ports=${ports#* }
    echo "NodeName=$name NodeHostname=$name NodeAddr=127.0.0.$i Port=$node_port CPUs=2 State=UNKNOWN" >>"$dir/slurm.conf"
    i=$((i + 1))
  done
  echo "PartitionName=pretend Nodes=$nodes Default=YES MaxTime=INFINITE State=UP" >>"$dir/slurm.conf"
  export SLURM_CONF=$dir/slurm.conf

  unshare --uts sh -c 'hostname slurmctl && exec /usr/sbin/slurmctld -D -i -f "$1"' - \
    "$SLURM_CONF" >/dev/null 2>>"$dir/daemons.log" &
  echo "slurmctld $!" >>"$dir/daemons"
  for name in "$@"; do
    unshare --uts sh -c 'hostname "$1" && exec /usr/sbin/slurmd -D -N "$1" -f "$2"' - \
      "$name" "$SLURM_CONF" >/dev/null 2>>"$dir/daemons.log" &
    echo "$name $!" >>"$dir/daemons"
  done
  # Ready when every node is idle.
  if ! pretend_cluster_await sh -c '[ "$(sinfo -h -N -t idle -o %N | sort -u | wc -l)" -eq "$1" ]' - $#; then
    echo "pretend-cluster: nodes not idle: $(sinfo -N 2>&1 | tail -4; tail -n 3 "$dir"/*.log)" >&2
    pretend_cluster_down "$dir"
    exit 1
  fi
}

pretend_cluster_procs() { uts_procs_listed "$1/daemons" "$2"; }

if [ "${BASH_SOURCE[0]}" = "$0" ]; then
  set -u
  case ${1:-} in
  up | down | procs) cmd=$1; shift; pretend_cluster_$cmd "$@" ;;
  *) echo "usage: $0 up DIR NAME... | down DIR | procs DIR NAME" >&2; exit 2 ;;
  esac
fi
