// cpu-check [BUILD]: exits 0 when this processor runs BUILD (baseline, avx2 or
// avx512), 1 when it does not, 2 for an unknown name; without an argument it
// prints the best build the processor runs.
#include "cpu_check.h"

#include <cstdio>

int main(int argc, char **argv) {
  if (argc == 1) {
    for (const char *build : {"avx512", "avx2", "baseline"}) {
      if (cpu_runs_build(build) == 1) {
        std::puts(build);
        return 0;
      }
    }
  }
  if (argc != 2) {
    std::fputs("usage: cpu-check [baseline|avx2|avx512]\n", stderr);
    return 2;
  }
  const int runs = cpu_runs_build(argv[1]);
  if (runs < 0) {
    std::fprintf(stderr, "cpu-check: no build is called %s\n", argv[1]);
    return 2;
  }
  return runs == 1 ? 0 : 1;
}
