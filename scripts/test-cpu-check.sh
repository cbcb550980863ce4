#!/bin/sh
# test-cpu-check.sh CPU_CHECK: the program's answers (CPUID and XCR0, read
# through <cpuid.h>) agree with the dynamic loader's own list of the psABI
# levels this processor supports, and with the compiler's builtin where the
# compiler that built the program has one for the levels.
cpu_check=$1
loader=/lib64/ld-linux-x86-64.so.2
help=$("$loader" --help 2>/dev/null)
case "$help" in
  *glibc-hwcaps*) ;;
  *) echo "skipped: no dynamic loader that lists the levels"; exit 77 ;;
esac
levels=$(echo "$help" | sed -n 's/^ *\(x86-64-v[234]\) (supported.*/\1/p')
status=0
check() { # build, level it needs ("" for none)
  want=1
  if [ -z "$2" ] || echo "$levels" | grep -qx "$2"; then want=0; fi
  "$cpu_check" "$1"; got=$?
  [ "$got" -eq "$want" ] || { echo "FAIL: cpu-check $1 exits $got, the loader says $want"; status=1; }
}
check baseline ""
check avx2 x86-64-v3
check avx512 x86-64-v4
"$cpu_check" sse9 2>/dev/null; [ $? -eq 2 ] || { echo "FAIL: an unknown build is not refused"; status=1; }
for build in baseline avx2 avx512; do
  out=$("$cpu_check" --builtin $build); builtin=$?
  if [ "$builtin" -eq 77 ]; then echo "$out"; break; fi
  "$cpu_check" $build; got=$?
  [ "$got" -eq "$builtin" ] || { echo "FAIL: cpu-check $build exits $got, the compiler's builtin says $builtin"; status=1; }
  [ "$build" = avx512 ] && echo "cpu-check agrees with the compiler's builtin"
done
best=$("$cpu_check")
"$cpu_check" "$best" || { echo "FAIL: the best build, $best, does not run"; status=1; }
[ "$status" -eq 0 ] && echo "cpu-check agrees with the loader (best: $best)"
exit $status
