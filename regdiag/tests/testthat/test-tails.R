# Both tails against exact references, in relative terms.
#   - Two distinct weights: the beta law (stats::pbeta, accurate in both tails).
#   - Every weight twice: sum((w - q) z^2) is a sum of exponentials, and
#     P(Q < 0) = sum over lam_j < 0 of prod_{k != j} lam_j / (lam_j - lam_k),
#     lam = distinct w - q; P(Q > 0) the same over lam_j > 0. With one to three
#     terms on the tail's side the sum hardly cancels, so it is exact to a few
#     units in the last place, and its log is kept where the tail underflows.
light <- nzchar(Sys.getenv("CORVEX_UNDER_VALGRIND"))

# log of the tail that has the weights `side` (-1 below q, +1 above) against it.
twice_log_tail <- function(q, w, side) {
  lam <- w - q
  js <- which(sign(lam) == side)
  terms <- vapply(js, function(j) {
    r <- lam[j] / (lam[j] - lam[-j])
    c(sum(log(abs(r))), prod(sign(r)))
  }, c(0, 0))
  top <- max(terms[1L, ])
  top + log(sum(terms[2L, ] * exp(terms[1L, ] - top)))
}
rel_err <- function(got, want) abs(got - want) / abs(want)
difference_form <- function(m) 2 - 2 * cos(pi * seq_len(m) / (m + 1))

test_that("every weight twice: both tails to 1e-9 relative, log p far below -745", {
  sets <- list(difference_form(40), difference_form(500), 10^seq(-6, 6, length.out = 30),
               c(-3, -1, 0.2, 0.25, 4, 9))
  if (light) sets <- sets[c(1, 3)]
  for (w in sets) {
    m <- length(w)
    # one, two and three weights on the tail's side, at and off the middle of the gap
    for (k in 1:3) {
      for (f in c(0.5, 1e-3)) {
        below <- w[k] + f * (w[k + 1L] - w[k])
        above <- w[m - k + 1L] - f * (w[m - k + 1L] - w[m - k])
        want_lo <- twice_log_tail(below, w, -1)
        want_up <- twice_log_tail(above, w, +1)
        got_lo <- quad_ratio_cdf(below, rep(w, 2), log.p = TRUE)
        got_up <- quad_ratio_cdf(above, rep(w, 2), lower.tail = FALSE, log.p = TRUE)
        label <- sprintf("m=%d k=%d f=%g: log tails %.17g, %.17g", m, k, f, want_lo, want_up)
        expect_lt(abs(got_lo - want_lo), 1e-9 * max(1, abs(want_lo)), label = label)
        expect_lt(abs(got_up - want_up), 1e-9 * max(1, abs(want_up)), label = label)
        if (want_lo > log(1e-300)) {
          expect_lt(rel_err(quad_ratio_cdf(below, rep(w, 2)), exp(want_lo)), 1e-9, label = label)
          expect_lt(rel_err(quad_ratio_cdf(above, rep(w, 2), lower.tail = FALSE), exp(want_up)), 1e-9,
                    label = label)
        }
      }
    }
  }
  # the first tail of the 500 pairs is far below what a double holds
  w <- difference_form(500)
  expect_lt(twice_log_tail(mean(w[1:2]), w, -1), -1500)
  expect_identical(quad_ratio_cdf(mean(w[1:2]), rep(w, 2)), 0)
})

test_that("two distinct weights: the beta law in both tails, also by the saddle-point integral", {
  for (n in list(c(3, 30), c(30, 3), c(1, 1), c(1, 500))) {
    w <- rep(c(0, 1), n)
    q <- c(1e-12, 1e-4, 0.3, 0.9, 1 - 1e-6)
    for (lower in c(TRUE, FALSE)) {
      want <- stats::pbeta(q, n[2] / 2, n[1] / 2, lower.tail = lower, log.p = TRUE)
      expect_equal(quad_ratio_cdf(q, w, lower.tail = lower, log.p = TRUE), want, tolerance = 1e-12)
      # the general route on the same two coefficients, bypassing the beta path
      for (i in seq_along(q)) {
        lam <- c(0, 1) - q[i]
        got <- .qrc_saddle_lower(if (lower) lam else -lam, n)$logp
        expect_lt(abs(got - want[i]), 1e-9 * max(1, abs(want[i])),
                  label = sprintf("n=(%s) q=%g lower=%s", toString(n), q[i], lower))
      }
    }
  }
})

test_that("lower and upper tails add up to 1 in the bulk, and neither leaves [0, 1]", {
  set.seed(5)
  sets <- list(stats::rexp(9), c(0, 1, 1, 1, 2, 2, 5), stats::runif(200), c(1, 2, 2.001, 3, 4, 5))
  for (w in if (light) sets[2] else sets) {
    q <- stats::quantile(w, c(0.1, 0.3, 0.5, 0.7, 0.9), names = FALSE)
    lo <- quad_ratio_cdf(q, w)
    up <- quad_ratio_cdf(q, w, lower.tail = FALSE)
    expect_lt(max(abs(lo + up - 1)), 1e-12)
    expect_true(all(lo >= 0 & lo <= 1 & up >= 0 & up <= 1))
    expect_equal(quad_ratio_cdf(q, w, log.p = TRUE), log(lo), tolerance = 1e-12)
  }
  # the case that lost its last digits before: 41 difference-form weights at 0.2
  expect_equal(quad_ratio_cdf(0.2, difference_form(41)) / 1.7703e-17, 1, tolerance = 1e-4)
})

test_that("the result is shaped like q, and zero-length q gives zero-length results", {
  w <- c(0.5, 1, 2, 3)
  q <- c(a = 1, b = 1.5, c = 2.5)
  expect_named(quad_ratio_cdf(q, w), c("a", "b", "c"))
  expect_named(quad_ratio_cdf(q, w, lower.tail = FALSE, nodes = 15), c("a", "b", "c"))
  qm <- matrix(c(0.7, 1.2, 1.9, 2.8), 2, dimnames = list(c("r1", "r2"), c("c1", "c2")))
  out <- quad_ratio_cdf(qm, w, log.p = TRUE)
  expect_identical(dim(out), c(2L, 2L))
  expect_identical(dimnames(out), dimnames(qm))
  expect_identical(as.vector(out), quad_ratio_cdf(as.vector(qm), w, log.p = TRUE))
  expect_identical(quad_ratio_cdf(numeric(0), w), numeric(0))
  expect_identical(quad_ratio_cdf(numeric(0), w, nodes = 15), numeric(0))
  expect_identical(quad_ratio_cdf(matrix(numeric(0), 0, 2), w), matrix(numeric(0), 0, 2))
})
