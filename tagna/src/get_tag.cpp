// _get_tag: read the tags of tagged NAs back as strings.
#include "tag_layout.h"

TAGNA_EXPORT SEXP _get_tag(SEXP x) {
  const char marker = sign_marker();
  const int n = Rf_length(x);
  SEXP result = Rf_protect(Rf_allocVector(STRSXP, n));
  // Without doubles to read every answer is NA; the vector starts out as "".
  const double *in = TYPEOF(x) == REALSXP ? REAL(x) : nullptr;
  for (int i = 0; i < n; ++i) {
    const std::uint64_t v = in ? bits_of(in[i]) : 0;
    const unsigned t1 = byte_at(v, kFirstTagByte);
    if (!in || !is_nan_bits(v) || t1 == 0) {
      SET_STRING_ELT(result, i, R_NaString);
      continue;
    }
    const unsigned t2 = byte_at(v, kSecondTagByte);
    char text[3];
    int length = 0;
    if (is_negative_bits(v)) text[length++] = marker;
    text[length++] = static_cast<char>(t1);
    if (t2 != 0) text[length++] = static_cast<char>(t2);
    // Tags are raw bytes: they are marked UTF-8 without checking that they are.
    SET_STRING_ELT(result, i, Rf_mkCharLenCE(text, length, CE_UTF8));
  }
  Rf_unprotect(1);
  return result;
}
