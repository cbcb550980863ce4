#!/bin/sh
# run-r-tests.sh [--valgrind] CPU_CHECK BUILD LIBRARY PACKAGE TESTFILE...
# Runs testthat files of PACKAGE, installed in LIBRARY, in one R process with
# the option <PACKAGE>.build forcing BUILD; exits 77 (skipped) when this
# processor cannot run that build, as CPU_CHECK (the program tools/cpu-check)
# says. With --valgrind the process runs inside valgrind and the tests take
# their light mode (fewer cases, each kind still met).
here=$(dirname "$0")
valgrind=
if [ "$1" = "--valgrind" ]; then valgrind=1; shift; fi
cpu_check=$1 build=$2 library=$3 package=$4
shift 4
if ! "$cpu_check" "$build"; then
  echo "skipped: this processor cannot run the $build build"
  exit 77
fi
# The file names, one a line (they hold no line feeds).
CORVEX_TESTFILES=$(printf '%s\n' "$@")
export CORVEX_BUILD="$build" CORVEX_LIBRARY="$library" CORVEX_PACKAGE="$package" CORVEX_TESTFILES
if [ -n "$valgrind" ]; then
  export CORVEX_UNDER_VALGRIND=1
  exec R --vanilla --no-echo -d "valgrind -q --error-exitcode=1" -f "$here/run-testthat.R" < /dev/null
fi
exec Rscript --vanilla "$here/run-testthat.R" < /dev/null
