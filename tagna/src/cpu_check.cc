// Kept once per package (src/cpu_check.cc), identical to
// common/rpackage/cpu_check.cc; a test compares the copies.
// cpu_check.so: tells a package's R code, before it loads a build of the
// module, which builds this processor runs. Built for the baseline level, so
// that it loads everywhere; the package unloads it again at once.
#define R_NO_REMAP
#include <R_ext/Rdynload.h>
#include <Rinternals.h>

#include "cpu_check.h"

namespace {

// .Call(cpu_runs_build, "avx2"): TRUE or FALSE, NA for a name that is no build.
SEXP runs_build(SEXP build) {
  if (TYPEOF(build) != STRSXP || Rf_length(build) != 1) return Rf_ScalarLogical(NA_LOGICAL);
  const int runs = cpu_runs_build(R_CHAR(STRING_ELT(build, 0)));
  return Rf_ScalarLogical(runs < 0 ? NA_LOGICAL : runs);
}

// R keeps routines as untyped function pointers; going through void (*)()
// is the conversion the compiler accepts as deliberate.
const R_CallMethodDef kCallMethods[] = {
    {"cpu_runs_build", reinterpret_cast<DL_FUNC>(reinterpret_cast<void (*)()>(&runs_build)), 1},
    {nullptr, nullptr, 0},
};

} // namespace

extern "C" __attribute__((visibility("default"))) void R_init_cpu_check(DllInfo *dll) {
  R_registerRoutines(dll, nullptr, kCallMethods, nullptr, nullptr);
  R_useDynamicSymbols(dll, FALSE);
}
