// _unlockEnvironment: clear the locked state of an environment.
#include "tag_layout.h"

namespace {
constexpr int kFrameLockMask = 1 << 14;
}

TAGNA_EXPORT SEXP _unlockEnvironment(SEXP env) {
  // Only environments have these flags; for anything else nothing is written.
  const bool is_env = TYPEOF(env) == ENVSXP;
  if (is_env) SET_ENVFLAGS(env, ENVFLAGS(env) & ~kFrameLockMask);
  SEXP result = Rf_protect(Rf_allocVector(LGLSXP, 1));
  // The answer is what R now holds, not what was asked for.
  LOGICAL(result)[0] = is_env && (ENVFLAGS(env) & kFrameLockMask) == 0;
  Rf_unprotect(1);
  return result;
}
