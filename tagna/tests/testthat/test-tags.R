# _tag and _get_tag: the bit layout of tagged NAs and reading tags back.

test_that("_tag writes each kind of string as the layout says", {
  x <- tag(c("", "-", "a", "ab", "abc", "abcd", "-a", "-ab", "-abc", "--"))
  want <- cbind(na_bytes, expected_bytes(0, 0, TRUE),
                expected_bytes(0x61), expected_bytes(0x61, 0x62), expected_bytes(0x61, 0x62),
                expected_bytes(0x61, 0x62), expected_bytes(0x61, 0, TRUE),
                expected_bytes(0x61, 0x62, TRUE), expected_bytes(0x61, 0x62, TRUE),
                expected_bytes(0x2d, 0, TRUE))
  expect_identical(bytes_of(x), unname(want))
  expect_true(all(is.na(x)) && all(is.nan(x) == FALSE))
  expect_identical(get_tag(x),
                   c(NA, NA, "a", "ab", "ab", "ab", "-a", "-ab", "-ab", "--"))
  # Long strings are cut to their first two bytes, wherever the cut falls.
  long <- paste(rep("xy", 5000), collapse = "")
  expect_identical(get_tag(tag(c(long, paste0("-", long)))), c("xy", "-xy"))
})

test_that("every one- and two-byte tag round-trips, with and without the sign", {
  firsts <- if (under_valgrind) c(1:3, 0x2d, 0x41, 0x7f, 0x80, 0xc3, 0xfe, 0xff) else 1:255
  one <- vapply(1:255, function(b) rawToChar(as.raw(b)), "")
  pairs <- expand.grid(second = 1:255, first = firsts)
  two <- vapply(seq_len(nrow(pairs)),
                function(i) rawToChar(as.raw(c(pairs$first[i], pairs$second[i]))), "")
  tags <- c(one, two)
  first <- c(1:255, pairs$first)
  second <- c(rep(0, 255), pairs$second)

  check <- function(strings, first, second, negative) {
    x <- tag(strings)
    b <- bytes_of(x)
    expect_identical(b[5, ], as.raw(first))
    expect_identical(b[6, ], as.raw(second))
    expect_identical(b[8, ], rep(xor(na_bytes[8], as.raw(if (negative) 0x80 else 0)), length(x)))
    expect_identical(b[-c(5, 6, 8), ], matrix(na_bytes[-c(5, 6, 8)], 5, length(x)))
    back <- get_tag(x)
    expect_identical(as_bytes(back), as_bytes(strings))
    expect_true(all(Encoding(back)[grepl("[\x80-\xff]", back, useBytes = TRUE)] == "UTF-8"))
    expect_true(all(has_tag(x, NULL)))
  }
  # Unsigned strings starting with the sign byte are negative tags: leave them out.
  keep <- first != 0x2d
  check(tags[keep], first[keep], second[keep], FALSE)
  check(paste0("-", tags), first, second, TRUE)
})

test_that("strings are tagged by their stored bytes, whatever their encoding", {
  latin1 <- "\xe9t\xe9"
  Encoding(latin1) <- "latin1"
  utf8 <- "\u00e9t\u00e9"
  euro <- "\u20acuro"
  x <- tag(c(latin1, utf8, euro, paste0("-", euro)))
  b <- bytes_of(x)
  expect_identical(b[5:6, ], matrix(as.raw(c(0xe9, 0x74, 0xc3, 0xa9, 0xe2, 0x82, 0xe2, 0x82)), 2))
  back <- get_tag(x)
  expect_identical(Encoding(back), rep("UTF-8", 4))
  expect_identical(as_bytes(back),
                   as_bytes(c("\xe9t", "\u00e9", "\xe2\x82", "-\xe2\x82")))
  # R's NA string is an ordinary string to _tag: its text "NA" becomes the tag.
  na <- tag(NA_character_)
  expect_identical(bytes_of(na)[5:6, 1], charToRaw("NA"))
  expect_identical(get_tag(na), "NA")
})

test_that("zero-length inputs give zero-length results of the right type", {
  expect_identical(tag(character()), double())
  expect_identical(get_tag(double()), character())
  expect_identical(has_tag(double(), NULL), logical())
  expect_identical(has_tag(double(), "a"), logical())
  expect_identical(has_tag(character(), "a"), logical())
})

test_that("numbers, infinities and untagged NaNs have no tag", {
  plain <- c(0, -0, 1, -1.5, 1e-310, .Machine$double.xmax, Inf, -Inf, NaN, NA_real_)
  untagged_nan <- from_bytes(c(0, 0, 0, 0, 0, 0x41, 0xf8, 0xff, # negative NaN, byte 5 only
                               1, 0, 0, 0, 0, 0, 0xf0, 0x7f))  # signalling-looking NaN
  # Repeated so that the vectorised part of the loops sees every case too.
  x <- rep(c(plain, untagged_nan, tag(c("", "-"))), 9)
  expect_identical(get_tag(x), rep(NA_character_, length(x)))
  for (t in list(NULL, "a", "-a", "A", "NA")) expect_false(any(has_tag(x, t)))
  # A NaN that _tag never made still counts as tagged when byte 4 is set.
  foreign <- from_bytes(c(0, 0, 0, 0, 0x41, 0x42, 0xf8, 0xff, 9, 9, 9, 9, 0x7a, 0, 0xff, 0x7f))
  expect_identical(get_tag(foreign), c("-AB", "z"))
  expect_identical(has_tag(foreign, NULL), c(TRUE, TRUE))
  expect_identical(has_tag(foreign, "-AB"), c(TRUE, FALSE))
})

test_that("arguments of other types are answered element by element, never by an error", {
  na_column <- function(n) matrix(rep(na_bytes, n), nrow = 8)
  for (x in list(1:3, c(TRUE, NA), factor(c("a", "b")), list("a", "b"), as.raw(1:4), NULL,
                 quote(f(a)), new.env())) {
    n <- length(x)
    expect_identical(bytes_of(tag(x)), na_column(n))
    expect_identical(get_tag(x), rep(NA_character_, n))
    expect_identical(has_tag(x, NULL), rep(FALSE, n))
  }
  expect_identical(get_tag(c("a", "b")), c(NA_character_, NA_character_))
  expect_identical(get_tag(list(tag("a"))), NA_character_)
  expect_identical(get_tag(NA_integer_), NA_character_)
})

test_that("arguments are left as they were", {
  strings <- c("ab", "-c", "")
  values <- tag(c("x", "-yz", ""))
  keep_strings <- strings
  keep_bits <- bytes_of(values)
  invisible(tag(strings))
  invisible(get_tag(values))
  invisible(has_tag(values, strings))
  expect_identical(strings, keep_strings)
  expect_identical(bytes_of(values), keep_bits)
})

test_that("_has_tag: a NULL tag matches every NaN with a first tag byte, of either sign", {
  x <- tag(c("a", "-a", "ab", "-ab", "", "-", "--"))
  expect_identical(has_tag(x, NULL), c(TRUE, TRUE, TRUE, TRUE, FALSE, FALSE, TRUE))
  # Integer and logical NAs carry no tag, whatever the tag asked for.
  expect_identical(has_tag(c(NA_integer_, 1L), NULL), c(FALSE, FALSE))
  expect_identical(has_tag(NA, "a"), FALSE)
})

test_that("_has_tag: signs must agree and second characters count only when both have one", {
  values <- c("a", "ab", "ac", "b", "-a", "-ab", "-ac", "--", "-", "")
  x <- tag(values)
  match_of <- function(t) values[has_tag(x, t)]
  expect_identical(match_of("a"), c("a", "ab", "ac"))
  expect_identical(match_of("ab"), c("a", "ab"))
  expect_identical(match_of("abz"), c("a", "ab"))
  expect_identical(match_of("-a"), c("-a", "-ab", "-ac"))
  expect_identical(match_of("-ab"), c("-a", "-ab"))
  expect_identical(match_of("--"), "--")
  expect_identical(match_of("b"), "b")
  # "" and "-" compare the terminating zero with the first tag byte: never equal.
  expect_identical(match_of(""), character())
  expect_identical(match_of("-"), character())
  # Only the first element of the tag counts.
  expect_identical(match_of(c("-a", "a", "b")), match_of("-a"))
  expect_identical(match_of(c("", "a")), character())
  # R's NA string is looked for by its text.
  expect_identical(has_tag(tag(c("NA", "N", "-NA")), NA_character_), c(TRUE, TRUE, FALSE))
})

test_that("_has_tag: a tag that is neither NULL nor a non-empty character vector matches nothing", {
  x <- tag(c("a", "-a", "1"))
  for (t in list(character(), 1, 1L, TRUE, list("a"), factor("a"), as.raw(0x61), new.env()))
    expect_identical(has_tag(x, t), c(FALSE, FALSE, FALSE))
})

test_that("_has_tag and _get_tag agree on a large mixed vector", {
  n <- if (under_valgrind) 2000 else 200000
  set.seed(4)
  reasons <- c("r", "d", "-n", "dk", "-xy")
  x <- rnorm(n)
  tagged <- sample(n, n / 2)
  x[tagged] <- tag(sample(reasons, length(tagged), replace = TRUE))
  tags <- get_tag(x)
  expect_identical(has_tag(x, NULL), !is.na(tags))
  expect_identical(which(has_tag(x, "d")), which(tags %in% c("d", "dk")))
  expect_identical(which(has_tag(x, "-x")), which(tags == "-xy"))
  expect_true(all(is.na(x[tagged])))
})
