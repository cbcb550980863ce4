# Shared by the test files: the build the package loaded and, where the build
# tree provides it (REGDIAG_REFERENCE, set by ctest), the one-node-at-a-time
# reference built with the same flags.
variant <- regdiag_build()
under_valgrind <- nzchar(Sys.getenv("CORVEX_UNDER_VALGRIND"))
have_reference <- nzchar(Sys.getenv("REGDIAG_REFERENCE"))
if (have_reference) dyn.load(Sys.getenv("REGDIAG_REFERENCE"))

# values = c(x, weights); m defaults to the number of weights.
pan <- function(x, w, t = 0, n = 15L, m = length(w)) {
  .Fortran("pan", as.double(c(x, w)), as.integer(m), as.double(t), as.integer(n), 0,
           NAOK = TRUE, PACKAGE = "regdiag")[[5L]]
}
pan_reference <- function(x, w, t = 0, n = 15L, m = length(w)) {
  .C("pan_reference_", as.double(c(x, w)), as.integer(m), as.double(t), as.integer(n), 0,
     NAOK = TRUE, PACKAGE = "pan_reference")[[5L]]
}

# The 64 bits of a double, NaN payloads and zero signs included.
bits <- function(v) paste(as.character(writeBin(as.double(v), raw(), endian = "little")), collapse = "")
