# Shared by the tagna test files: the routines of the build the package
# loaded, called by name as R code does.
under_valgrind <- nzchar(Sys.getenv("CORVEX_UNDER_VALGRIND"))

tag <- function(x) .Call("_tag", x, PACKAGE = "tagna")
has_tag <- function(x, tag) .Call("_has_tag", x, tag, PACKAGE = "tagna")
get_tag <- function(x) .Call("_get_tag", x, PACKAGE = "tagna")
unlock <- function(env) .Call("_unlockEnvironment", env, PACKAGE = "tagna")

# The 8 bytes of each double in memory order, one column per value.
bytes_of <- function(x) matrix(writeBin(x, raw()), nrow = 8)
from_bytes <- function(b) readBin(as.raw(b), "double", n = length(b) / 8)
na_bytes <- bytes_of(NA_real_)[, 1]

# What a tag must look like: R's NA, sign bit flipped when negative, bytes 5
# and 6 (1-based) holding the tag's first and second byte.
expected_bytes <- function(first, second = 0, negative = FALSE) {
  b <- na_bytes
  b[5] <- as.raw(first)
  b[6] <- as.raw(second)
  if (negative) b[8] <- xor(b[8], as.raw(0x80))
  b
}

# Strings compared byte for byte, whatever their declared encoding.
as_bytes <- function(s) {
  Encoding(s) <- "bytes"
  s
}
