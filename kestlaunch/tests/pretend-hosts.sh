#!/bin/bash
# Pretend hosts on this machine, for runs across hosts without a cluster.
# Sourced (so that the sshds stay children of the caller, which reaps them) or
# run as pretend-hosts.sh up|down|procs ARGS.
#
# pretend_hosts_up DIR NAME...: one host per NAME: an sshd of its own in a UTS
# namespace that carries the host's name, listening on 127.0.0.2, 127.0.0.3,
# ... in turn, with host keys and a client key made on the spot. Writes
# DIR/ssh_config, which names the hosts (ssh -F DIR/ssh_config NAME), and
# DIR/hosts (one "NAME PID" line per host, PID being the host's sshd). Exits
# with 77 when this machine cannot do it.
# pretend_hosts_down DIR: ends every process of every host, sessions included.
# pretend_hosts_procs DIR NAME: the processes running on host NAME, its sshd
# left out.
. "$(dirname "${BASH_SOURCE[0]}")/uts-namespaces.sh"

pretend_hosts_down() {
  local dir=$1
  [ -f "$dir/hosts" ] || return 0
  uts_end_listed "$dir/hosts"
  rm -f "$dir/hosts"
}

# A port that nothing on 127.0.0.0/8 listens on now.
pretend_hosts_free_port() {
  python3 - <<'EOF'
import socket
s = socket.socket()
s.bind(("127.0.0.1", 0))
print(s.getsockname()[1])
EOF
}

pretend_hosts_up() {
  local dir=$1
  shift
  for tool in /usr/sbin/sshd ssh ssh-keygen unshare python3; do
    command -v "$tool" >/dev/null || uts_skip "$tool is not installed"
  done
  [ "$(id -u)" -eq 0 ] || uts_skip "pretend hosts need root (UTS namespaces, sshd)"
  unshare --uts true 2>/dev/null || uts_skip "UTS namespaces are not available here"
  mkdir -p "$dir" /run/sshd || exit 1
  ssh-keygen -q -t ed25519 -N '' -f "$dir/client_key" || exit 1
  cp "$dir/client_key.pub" "$dir/authorized_keys"
  : >"$dir/known_hosts"
  : >"$dir/ssh_config"
  : >"$dir/hosts"
  local port name addr i=2
  port=$(pretend_hosts_free_port)
  for name in "$@"; do
    addr=127.0.0.$i
    i=$((i + 1))
    ssh-keygen -q -t ed25519 -N '' -f "$dir/host_key.$name" || exit 1
    echo "$name $(cut -d' ' -f1-2 "$dir/host_key.$name.pub")" >>"$dir/known_hosts"
    cat >"$dir/sshd_config.$name" <<EOF
ListenAddress $addr:$port
HostKey $dir/host_key.$name
PidFile none
AuthorizedKeysFile $dir/authorized_keys
PubkeyAuthentication yes
PasswordAuthentication no
KbdInteractiveAuthentication no
PermitRootLogin prohibit-password
UsePAM no
StrictModes no
PrintMotd no
PrintLastLog no
X11Forwarding no
AllowTcpForwarding no
MaxStartups 200
MaxSessions 100
LogLevel ERROR
EOF
    printf 'Host %s\n  HostName %s\n  HostKeyAlias %s\n' "$name" "$addr" "$name" >>"$dir/ssh_config"
    unshare --uts sh -c 'hostname "$1" && exec /usr/sbin/sshd -D -e -f "$2"' - "$name" \
      "$dir/sshd_config.$name" >/dev/null 2>>"$dir/sshd.log" &
    echo "$name $!" >>"$dir/hosts"
  done
  cat >>"$dir/ssh_config" <<EOF
Host *
  Port $port
  User $(id -un)
  IdentityFile $dir/client_key
  IdentitiesOnly yes
  UserKnownHostsFile $dir/known_hosts
  GlobalKnownHostsFile /dev/null
  StrictHostKeyChecking yes
  CheckHostIP no
  BatchMode yes
  ControlMaster no
  ConnectTimeout 10
  LogLevel ERROR
EOF
  # Ready when every host answers a login.
  local pids ok
  for _ in $(seq 200); do
    ok=1
    while read -r name pid; do
      if ! kill -0 "$pid" 2>/dev/null; then
        echo "pretend-hosts: sshd of $name did not start: $(tail -3 "$dir/sshd.log")" >&2
        pretend_hosts_down "$dir"
        exit 1
      fi
      [ "$(ssh -F "$dir/ssh_config" "$name" hostname 2>/dev/null </dev/null)" = "$name" ] || ok=0
    done <"$dir/hosts"
    [ $ok = 1 ] && return 0
    sleep 0.05
  done
  echo "pretend-hosts: hosts do not answer: $(tail -3 "$dir/sshd.log")" >&2
  pretend_hosts_down "$dir"
  exit 1
}

pretend_hosts_procs() { uts_procs_listed "$1/hosts" "$2"; }

if [ "${BASH_SOURCE[0]}" = "$0" ]; then
  set -u
  case ${1:-} in
  up | down | procs) cmd=$1; shift; pretend_hosts_$cmd "$@" ;;
  *) echo "usage: $0 up DIR NAME... | down DIR | procs DIR NAME" >&2; exit 2 ;;
  esac
fi
