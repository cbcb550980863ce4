#!/bin/sh
# run-r-tests.sh [--valgrind] VARIANT MODULE TESTFILE
# Runs one testthat file against one build of an R module; exits 77 (skipped)
# when this processor cannot execute that build.
here=$(dirname "$0")
valgrind=
if [ "$1" = "--valgrind" ]; then valgrind=1; shift; fi
variant=$1 module=$2 testfile=$3
if ! "$here/cpu-has-variant.sh" "$variant"; then
  echo "skipped: this processor cannot run the $variant build"
  exit 77
fi
export CORVEX_VARIANT="$variant" CORVEX_MODULE="$module" CORVEX_TESTFILE="$testfile"
if [ -n "$valgrind" ]; then
  export CORVEX_UNDER_VALGRIND=1
  exec R --vanilla --no-echo -d "valgrind -q --error-exitcode=1" -f "$here/run-testthat.R"
fi
exec Rscript --vanilla "$here/run-testthat.R"
