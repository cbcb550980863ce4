// Which builds this processor runs. The builds are compiled for the psABI
// levels x86-64 (baseline), x86-64-v3 (avx2) and x86-64-v4 (avx512); the
// compiler's run-time library asks CPUID for every feature a level needs and
// the operating system for the vector registers' state, so nothing here lists
// feature names. The R packages, the test scripts and the benchmarks all ask
// through this one function.
#pragma once

#include <string_view>

// 1 when the processor runs the build, 0 when it does not, -1 when no build
// has that name.
inline int cpu_runs_build(std::string_view build) {
  __builtin_cpu_init();
  if (build == "baseline") return 1;
  if (build == "avx2") return __builtin_cpu_supports("x86-64-v3") ? 1 : 0;
  if (build == "avx512") return __builtin_cpu_supports("x86-64-v4") ? 1 : 0;
  return -1;
}
