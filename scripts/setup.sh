#!/bin/sh
# setup.sh [BUILD_DIR [CMAKE_ARGS...]]: installs the Debian packages that are
# missing (as root), then configures and builds everything into BUILD_DIR/dist.
set -e
root=$(cd "$(dirname "$0")/.." && pwd)
# Everything the build and its tests call, named even where another package
# would bring it along: pkg-config finds libevent, binutils' readelf and nm
# check the linkage, procps' ps and pgrep watch the launcher's copies, make
# builds the R packages' sources, locales holds the sources localedef makes a
# test locale from, clang-14 compiles the stop-free probe and bpftool lists
# what the probe leaves in the kernel; the OpenSSH and Slurm packages and
# munge stand up the pretend hosts and cluster of the launcher's tests.
packages="g++ make cmake ninja-build pkg-config binutils procps locales r-base-core r-base-dev
  libevent-dev r-cran-testthat strace gettext valgrind clang-14 bpftool
  openssh-server openssh-client slurmctld slurmd slurm-client munge"
missing=
for p in $packages; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing="$missing $p"
done
if [ -n "$missing" ]; then
  if [ "$(id -u)" -ne 0 ]; then
    echo "setup.sh: missing packages:$missing; run this script as root to install them" >&2
    exit 1
  fi
  echo "setup.sh: installing$missing"
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  apt-get install -y -qq --no-install-recommends $missing >/dev/null
fi
build=${1:-build}
[ $# -gt 0 ] && shift
cmake -S "$root" -B "$root/$build" -G Ninja "$@" >/dev/null
cmake --build "$root/$build"
