#!/bin/sh
# cpu-has-variant.sh VARIANT: succeeds when this processor can run the
# baseline, avx2 (x86-64-v3) or avx512 (x86-64-v4) build.
flags=$(grep -m1 '^flags' /proc/cpuinfo)
need() { for f in "$@"; do case " $flags " in *" $f "*) ;; *) return 1 ;; esac; done; }
case "$1" in
  baseline) exit 0 ;;
  avx2) need avx avx2 bmi1 bmi2 fma f16c movbe abm xsave ;;
  avx512) need avx avx2 bmi1 bmi2 fma f16c movbe abm xsave avx512f avx512bw avx512cd avx512dq avx512vl ;;
  *) echo "cpu-has-variant.sh: unknown variant $1" >&2; exit 2 ;;
esac
