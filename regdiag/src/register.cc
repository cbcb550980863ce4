// Registration with R: the routine is reachable only through the .Fortran
// table, never by dynamic symbol lookup.
#include "pan.h"

#include <R.h>
#include <R_ext/Rdynload.h>

namespace {

// R keeps routines as untyped function pointers; going through void (*)()
// is the conversion the compiler accepts as deliberate.
const R_FortranMethodDef kFortranMethods[] = {
    {"pan", reinterpret_cast<DL_FUNC>(reinterpret_cast<void (*)()>(&pan_)), 5, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

} // namespace

extern "C" __attribute__((visibility("default"))) void R_init_regdiag(DllInfo *dll) {
  R_registerRoutines(dll, nullptr, nullptr, kFortranMethods, nullptr);
  R_useDynamicSymbols(dll, FALSE);
}
