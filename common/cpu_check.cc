// cpu-check [BUILD]: exits 0 when this processor runs BUILD (baseline, avx2 or
// avx512), 1 when it does not, 2 for an unknown name; without an argument it
// prints the best build the processor runs.
// cpu-check --builtin BUILD: the same question put to the compiler's own
// __builtin_cpu_supports, for the tests to compare with; exits 77 when the
// compiler that built this program has no such builtin for the levels.
#include "cpu_check.h"

#include <cstdio>
#include <cstring>

namespace {

int builtin_answer(const char *build) {
#if defined(__GNUC__) && !defined(__clang__) && __GNUC__ >= 12
  __builtin_cpu_init();
  if (std::strcmp(build, "baseline") == 0) return 0;
  if (std::strcmp(build, "avx2") == 0) return __builtin_cpu_supports("x86-64-v3") ? 0 : 1;
  if (std::strcmp(build, "avx512") == 0) return __builtin_cpu_supports("x86-64-v4") ? 0 : 1;
  return 2;
#else
  (void)build;
  std::puts("skipped: this compiler's __builtin_cpu_supports knows no x86-64 levels");
  return 77;
#endif
}

} // namespace

int main(int argc, char **argv) {
  if (argc == 3 && std::strcmp(argv[1], "--builtin") == 0) return builtin_answer(argv[2]);
  if (argc == 1) {
    for (const char *build : {"avx512", "avx2", "baseline"}) {
      if (cpu_runs_build(build) == 1) {
        std::puts(build);
        return 0;
      }
    }
  }
  if (argc != 2) {
    std::fputs("usage: cpu-check [baseline|avx2|avx512] | cpu-check --builtin BUILD\n", stderr);
    return 2;
  }
  const int runs = cpu_runs_build(argv[1]);
  if (runs < 0) {
    std::fprintf(stderr, "cpu-check: no build is called %s\n", argv[1]);
    return 2;
  }
  return runs == 1 ? 0 : 1;
}
