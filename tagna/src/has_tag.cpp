// _has_tag: which elements of x are NAs carrying a tag (any tag, or the one asked for).
#include "tag_layout.h"

namespace {

struct Wanted {
  bool any = false;   // tag is NULL: every tagged NA matches
  bool usable = true; // tag is NULL or a non-empty character vector
  bool negative = false;
  unsigned first = 0; // zero when the string has nothing after the sign
  unsigned second = 0;
  bool has_second = false;
};

Wanted wanted_from(SEXP tag) {
  Wanted w;
  if (TYPEOF(tag) == NILSXP) {
    w.any = true;
    return w;
  }
  if (TYPEOF(tag) != STRSXP || Rf_length(tag) < 1) {
    w.usable = false;
    return w;
  }
  SEXP s = STRING_ELT(tag, 0);
  const char *text = R_CHAR(s);
  const int length = Rf_length(s);
  w.negative = text[0] == sign_marker();
  const int neg = w.negative ? 1 : 0;
  // For "" and "-" this reads the terminating zero, which no stored tag byte equals.
  w.first = static_cast<unsigned char>(text[neg]);
  w.has_second = length - neg >= 2;
  if (w.has_second) w.second = static_cast<unsigned char>(text[neg + 1]);
  return w;
}

// Both tests are written without branches: tagged and untagged values are
// usually mixed at random, and the loops can then run on vector registers.
int has_any_tag(std::uint64_t v) {
  return is_nan_bits(v) & (byte_at(v, kFirstTagByte) != 0);
}

int has_wanted_tag(std::uint64_t v, const Wanted &w) {
  const unsigned t1 = byte_at(v, kFirstTagByte);
  const unsigned t2 = byte_at(v, kSecondTagByte);
  // Second characters count only when both the value and the argument have one.
  const bool second_ok = (t2 == 0) | !w.has_second | (t2 == w.second);
  return is_nan_bits(v) & (t1 != 0) & (is_negative_bits(v) == w.negative) & (t1 == w.first) &
         second_ok;
}

} // namespace

TAGNA_EXPORT SEXP _has_tag(SEXP x, SEXP tag) {
  const Wanted w = wanted_from(tag);
  const int n = Rf_length(x);
  SEXP result = Rf_protect(Rf_allocVector(LGLSXP, n));
  int *out = LOGICAL(result);
  // Integer and logical NAs carry no tag; an unusable tag matches nothing.
  if (TYPEOF(x) != REALSXP || !w.usable) {
    for (int i = 0; i < n; ++i)
      out[i] = 0;
  } else {
    const double *in = REAL(x);
    if (w.any) {
      for (int i = 0; i < n; ++i)
        out[i] = has_any_tag(bits_of(in[i]));
    } else {
      for (int i = 0; i < n; ++i)
        out[i] = has_wanted_tag(bits_of(in[i]), w);
    }
  }
  Rf_unprotect(1);
  return result;
}
