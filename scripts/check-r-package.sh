#!/bin/sh
# check-r-package.sh PACKAGE_DIR WORK_DIR [REFERENCE_LIBRARY]: builds the source package of an R
# module folder and runs R CMD check --as-cran on it, offline and without the
# PDF manual. Fails on any ERROR or WARNING; prints the NOTEs. The check's
# compiled-code inspection reads only libs/*.so, where the processor check
# lies; the module's builds lie in libs/<build>/, so the same inspection is
# run here on each build, and its findings printed as the NOTEs they are.
# Then checks that the builds R's tool chain made export exactly what
# src/Makevars.module lists.
# check-r-package.sh --same COPY MASTER [COPY MASTER]...: each package keeps
# its own copy of the files both packages use; fails where one differs.
set -e
if [ "$1" = "--same" ]; then
  shift
  status=0
  while [ $# -ge 2 ]; do
    if [ -L "$1" ] || ! cmp -s "$1" "$2"; then
      echo "FAIL: $1 is not a plain copy of $2"
      status=1
    fi
    shift 2
  done
  [ "$status" -eq 0 ] && echo "the package's copies of the shared files match their masters"
  exit $status
fi
here=$(cd "$(dirname "$0")" && pwd)
pkgdir=$(cd "$1" && pwd)
work=$2
name=$(basename "$pkgdir")
rm -rf "$work"
mkdir -p "$work/repo/src/contrib"
cd "$work"
# The folder must hold everything it needs: R CMD build packs it alone.
if [ -n "$(find "$pkgdir" -type l)" ]; then
  echo "FAIL: $pkgdir holds links:"; find "$pkgdir" -type l; exit 1
fi
# The main build compiles the modules with the default compiler (GCC); the
# check builds them with clang++, the other compiler they must build with.
if command -v clang++ > /dev/null; then
  printf 'CXX = clang++\nCXX20 = clang++\n' > "$work/Makevars"
  export R_MAKEVARS_USER="$work/Makevars"
  compiler=clang++
else
  echo "note: no clang++ here; the check builds the modules with R's default compiler"
  compiler=
fi
# Offline: an empty local repository instead of CRAN, and no time server.
: > repo/src/contrib/PACKAGES
echo "options(repos = c(CRAN = 'file://$work/repo'))" > profile.R
# The packages are UTF-8; in another session charset R CMD check switches to a
# UTF-8 locale of its choosing, which a minimal system may lack (a WARNING).
export LC_ALL=C.UTF-8
export R_PROFILE_USER="$work/profile.R" _R_CHECK_CRAN_INCOMING_REMOTE_=false _R_CHECK_SYSTEM_CLOCK_=false
if ! R CMD build --no-build-vignettes --no-manual "$pkgdir" > build.log 2>&1; then
  cat build.log
  exit 1
fi
status=0
R CMD check --as-cran --no-manual "$name"_*.tar.gz > check.log 2>&1 || status=$?
# Every finding of the check, then its summary line.
awk '/^\* .*(NOTE|WARNING|ERROR)$/ { show = 1 } /^\* / && !/(NOTE|WARNING|ERROR)$/ { show = 0 } show' check.log
summary=$(grep '^Status:' check.log || true)
echo "$name: ${summary:-no status}"
if [ "$status" -ne 0 ] || ! echo "$summary" | grep -qE '^Status: (OK|[0-9]+ NOTEs?)$'; then
  cat check.log
  exit 1
fi
# The inspection with the settings --as-cran uses, one build at a time.
for build in baseline avx2 avx512; do
  rm -rf "so-$build" && mkdir -p "so-$build/libs"
  cp "$name.Rcheck/$name/libs/$build/$name.so" "so-$build/libs/"
  _R_CHECK_NATIVE_ROUTINE_REGISTRATION_=true Rscript --vanilla -e '
    found <- tools:::check_compiled_code(commandArgs(TRUE)[1])
    if (length(found)) {
      cat(sprintf("* checking compiled code of the %s build ... NOTE\n", commandArgs(TRUE)[2]))
      print(found)
    } else cat(sprintf("* checking compiled code of the %s build ... OK\n", commandArgs(TRUE)[2]))' \
    "so-$build" "$build" > "compiled-$build.log" 2>&1 || { cat "compiled-$build.log"; exit 1; }
  cat "compiled-$build.log"
  if grep -qiE 'warning|error' "compiled-$build.log"; then exit 1; fi
done
if [ -n "$compiler" ]; then
  grep -q "^$compiler " "$name.Rcheck/00install.out" ||
    { echo "FAIL: the check did not build the modules with $compiler"; exit 1; }
  echo "$name: the check built the modules with $compiler"
fi
# pan gives the same bits whichever compiler built the module: the check's
# builds against those of the main build in REFERENCE_LIBRARY.
if [ "$name" = regdiag ] && [ -n "$3" ]; then
  Rscript --vanilla "$here/compare-pan-builds.R" "$name.Rcheck" "$3" || exit 1
fi
exports=$(sed -n 's/^EXPORTS *= *//p' "$pkgdir/src/Makevars.module")
for build in baseline avx2 avx512; do
  "$here/check-exports.sh" "$name.Rcheck/$name/libs/$build/$name.so" $exports
done
