#!/bin/sh
# run-r-tests.sh [--valgrind] CPU_CHECK BUILD LIBRARY PACKAGE TESTFILE
# Runs one testthat file of PACKAGE, installed in LIBRARY, with the option
# <PACKAGE>.build forcing BUILD; exits 77 (skipped) when this processor cannot
# run that build, as CPU_CHECK (the program tools/cpu-check) says.
here=$(dirname "$0")
valgrind=
if [ "$1" = "--valgrind" ]; then valgrind=1; shift; fi
cpu_check=$1 build=$2 library=$3 package=$4 testfile=$5
if ! "$cpu_check" "$build"; then
  echo "skipped: this processor cannot run the $build build"
  exit 77
fi
export CORVEX_BUILD="$build" CORVEX_LIBRARY="$library" CORVEX_PACKAGE="$package" CORVEX_TESTFILE="$testfile"
if [ -n "$valgrind" ]; then
  export CORVEX_UNDER_VALGRIND=1
  exec R --vanilla --no-echo -d "valgrind -q --error-exitcode=1" -f "$here/run-testthat.R"
fi
exec Rscript --vanilla "$here/run-testthat.R"
