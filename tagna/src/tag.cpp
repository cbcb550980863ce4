// _tag: character vector of tag strings -> tagged NAs.
#include "tag_layout.h"

namespace {

std::uint64_t tag_bits(const char *s, int length, char marker) {
  // An empty string has only its terminating zero, so it never reads as negative.
  const int negative = s[0] == marker ? 1 : 0;
  int count = length > negative ? length - negative : 0;
  if (count > 2) count = 2;
  // R's NA is read afresh for every value: its bits belong to R, not to us.
  std::uint64_t v = bits_of(R_NaReal);
  if (negative) v ^= kSignBit;
  if (count >= 1) v = with_byte(v, kFirstTagByte, static_cast<unsigned char>(s[negative]));
  if (count == 2) v = with_byte(v, kSecondTagByte, static_cast<unsigned char>(s[negative + 1]));
  return v;
}

} // namespace

TAGNA_EXPORT SEXP _tag(SEXP x) {
  const char marker = sign_marker();
  const int n = Rf_length(x);
  SEXP result = Rf_protect(Rf_allocVector(REALSXP, n));
  double *out = REAL(result);
  // Anything but a character vector has no strings to read: plain NA throughout.
  const bool strings = TYPEOF(x) == STRSXP;
  for (int i = 0; i < n; ++i) {
    if (!strings) {
      out[i] = R_NaReal;
      continue;
    }
    SEXP s = STRING_ELT(x, i);
    out[i] = double_of(tag_bits(R_CHAR(s), Rf_length(s), marker));
  }
  Rf_unprotect(1);
  return result;
}
