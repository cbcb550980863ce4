# Only where the build tree provides the reference (ctest sets REGDIAG_REFERENCE).

# Every case through both routines; returns the cases whose bits differ.
mismatches <- function(cases) {
  Filter(function(c) {
    bits(do.call(pan, c)) != bits(do.call(pan_reference, c))
  }, cases)
}
# Fails with the first few cases whose bits differ.
expect_same_bits <- function(cases) {
  bad <- mismatches(cases)
  expect_length(bad, 0L)
  for (c in head(bad, 5L)) fail(describe(c))
}
describe <- function(c) sprintf("x=%.17g w=(%s) t=%.17g n=%d", c$x, toString(sprintf("%.17g", c$w)), c$t, c$n)

random_case <- function() {
  m <- sample(c(0:12, 17L, 33L), 1L)
  w <- if (runif(1) < 0.4) {
    sample(c(-1, 0, 0.5, 1, 1.5, 2, 3), m, replace = TRUE)   # ties
  } else {
    runif(m, -2, 4)
  }
  order <- runif(1)
  w <- if (order < 0.65) sort(w) else if (order < 0.95) sort(w, decreasing = TRUE) else w
  x <- if (m > 0 && runif(1) < 0.35) w[sample.int(m, 1L)] else runif(1, -3, 5)
  t <- if (runif(1) < 0.5) 0 else rnorm(1, 0, 2)
  list(x = x, w = w, t = t, n = sample(-1:40, 1L))
}

test_that("pan agrees bit for bit with the one-node-at-a-time reference on random cases", {
  skip_if_not(have_reference, "no reference build to compare with")
  set.seed(20261208)
  cases <- replicate(if (under_valgrind) 150L else 5000L, random_case(), simplify = FALSE)
  expect_same_bits(cases)
})

test_that("pan agrees bit for bit where the nodes span several blocks and passes", {
  skip_if_not(have_reference, "no reference build to compare with")
  difference_form <- function(m) 2 - 2 * cos(pi * seq_len(m) / (m + 1))
  w300 <- difference_form(300)
  cases <- list(
    list(x = 1.5, w = difference_form(100), t = 0, n = 15L),
    list(x = 2.5, w = difference_form(40), t = 0.2, n = 200L),
    # more intervals than share one pass over the cosines
    list(x = 2.1, w = w300, t = 0, n = 15L),
    list(x = 1.9, w = rev(w300), t = 0, n = 17L),
    list(x = 2.0, w = w300, t = -0.3, n = 3L),
    # more nodes than one block of cosines holds
    list(x = 0.7, w = c(0.1, 0.4, 0.9, 1.3, 2, 2.2, 3.1, 4, 5), t = 0, n = 1100L),
    list(x = 0.7, w = c(0.1, 0.4, 0.9, 1.3, 2, 2.2, 3.1, 4, 5), t = 0.4, n = 513L))
  expect_same_bits(cases)
})

test_that("pan agrees bit for bit however the nodes of neighbouring intervals share the lanes", {
  skip_if_not(have_reference, "no reference build to compare with")
  # Node counts around the 16, 32 and 64 lanes of the three builds, so that a
  # batch of lanes ends inside an interval or at its end, or holds several
  # intervals; blocks of one, two and many intervals, with and without the odd
  # weight paired with x; both orders; t zero and not.
  difference_form <- function(m) 2 - 2 * cos(pi * seq_len(m) / (m + 1))
  cases <- list()
  for (m in c(1L, 2L, 3L, 5L, 8L, 21L)) {
    w <- difference_form(m)
    for (x in c(-0.5, (c(0, w) + c(w, 4.5)) / 2)) {
      for (t in c(0, 0.35, -0.6)) {
        for (n in c(1L, 2L, 3L, 15L, 16L, 17L, 31L, 33L, 63L, 64L, 65L, 129L)) {
          cases[[length(cases) + 1L]] <- list(x = x, w = w, t = t, n = n)
          cases[[length(cases) + 1L]] <- list(x = x, w = rev(w), t = t, n = n)
        }
      }
    }
  }
  if (under_valgrind) {
    cases <- cases[seq(1L, length(cases), by = 25L)]
  } else {
    # more nodes than one chunk of cosines and more intervals than one group:
    # the cosines are taken again for every group, the lanes cross groups
    w260 <- difference_form(260)
    cases <- c(cases, list(list(x = 2.0, w = w260, t = 0.3, n = 1030L),
                           list(x = 2.1, w = rev(w260), t = -0.2, n = 1025L)))
  }
  expect_same_bits(cases)
})

test_that("pan agrees bit for bit, NaN payloads included, where inputs are NA, NaN or infinite", {
  skip_if_not(have_reference, "no reference build to compare with")
  w <- c(0.3, 0.9, 1.4, 2.6, 3.3, 4.1, 5.0)
  cases <- list()
  for (t in c(0, 0.5, -0.5)) {
    cases <- c(cases, list(list(x = NA_real_, w = w, t = t, n = 17L),
                           list(x = NaN, w = rev(w), t = t, n = 5L)))
    for (k in c(2L, 3L, 5L, 6L)) {
      for (bad_value in list(NA_real_, NaN, Inf, -Inf)) {
        v <- w
        v[k] <- bad_value
        cases <- c(cases, list(list(x = 2.2, w = v, t = t, n = 17L),
                               list(x = 3, w = rev(v), t = t, n = 40L)))
      }
    }
    cases <- c(cases, list(list(x = 2.2, w = c(-Inf, w, Inf), t = t, n = 9L)))
  }
  expect_same_bits(cases)
})
