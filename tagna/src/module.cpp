// What R sees of the module besides its routines.
#include "tag_layout.h"

#include <R_ext/Rdynload.h>

// Index of the first tag character inside a double, for R code that reads
// the bytes itself.
TAGNA_EXPORT const int TAG_BYTE = kFirstTagByte;

// Routines are found by their exported names, so nothing is registered and
// R's dynamic lookup stays on.
TAGNA_EXPORT void R_init_tagna(DllInfo *dll) {
  R_registerRoutines(dll, nullptr, nullptr, nullptr, nullptr);
  R_useDynamicSymbols(dll, TRUE);
}
