# Reference values below come from the beta law where two distinct weights are
# left, from the finite sum of exponentials where every weight occurs twice
# (tests/testthat/test-tails.R), or from an independent evaluation by
# adaptive quadrature (inst/accuracy/quad-ratio-cdf.R).
# Under valgrind (CORVEX_UNDER_VALGRIND set) the loops take fewer cases.
light <- nzchar(Sys.getenv("CORVEX_UNDER_VALGRIND"))

test_that("the cases the classic call got wrong are right now", {
  set.seed(1)
  w80 <- stats::runif(80)
  expect_equal(quad_ratio_cdf(0.5, w80), 0.2688390007419462, tolerance = 1e-9)
  expect_equal(quad_ratio_cdf(0.3, c(0, 0, 0, 1, 1, 1)), stats::pbeta(0.3, 1.5, 1.5), tolerance = 1e-12)
  expect_equal(quad_ratio_cdf(0.3, rep(0:1, each = 4)), 0.216, tolerance = 1e-12)
  w6 <- c(1, 2, 2.001, 3, 4, 5)
  expect_equal(quad_ratio_cdf(2.5, w6), 0.3357420689344335, tolerance = 1e-9)
  # at a weight, a few units in the last place either side of it, at the maximum
  eps <- .Machine$double.eps
  near <- quad_ratio_cdf(c(2, 2 + 4 * eps, 2 - 2 * eps, 2.001 - 4 * eps), w6)
  expect_equal(near, c(rep(0.0984761031785444, 3), 0.0988027414258790), tolerance = 1e-9)
  expect_identical(quad_ratio_cdf(c(5, 4.999999999), w6)[1], 1)
  expect_gt(quad_ratio_cdf(4.999999999, w6), 1 - 1e-9)
})

test_that("values outside the open range of the weights are exact", {
  w <- c(3, 1, 2, 0.5)
  expect_identical(quad_ratio_cdf(c(-Inf, -1, 0.5, 3, 7, Inf), w), c(0, 0, 0, 1, 1, 1))
  expect_identical(quad_ratio_cdf(c(1.9, 2, 2.1), c(2, 2, 2)), c(0, 0, 1))
  expect_identical(quad_ratio_cdf(c(0, 1, 2), 1), c(0, 0, 1))
})

test_that("two distinct weights follow the beta law, whatever their multiplicities", {
  for (n in if (light) list(c(1, 7)) else list(c(1, 1), c(1, 7), c(4, 2), c(300, 700))) {
    w <- c(rep(-1, n[1]), rep(2, n[2]))
    q <- c(-0.9, 0.2, 1.1, 1.99)
    expect_equal(quad_ratio_cdf(q, w), stats::pbeta((q + 1) / 3, n[2] / 2, n[1] / 2),
                 tolerance = 1e-12, label = toString(n))
  }
  # a weight equal to q adds nothing: (0, 1, 2) at 1 is P(z1^2 > z3^2)
  expect_equal(quad_ratio_cdf(1, c(0, 1, 2)), 0.5, tolerance = 1e-14)
})

test_that("ties with more than two distinct weights, and many weights", {
  w <- c(0, 1, 1, 1, 2, 2, 5)
  expect_equal(quad_ratio_cdf(c(0.7, 1, 1.5, 2), w),
               c(0.0306364026289803, 0.1099350634781263, 0.4435335907299250, 0.7291499672749462),
               tolerance = 1e-9)
  expect_equal(quad_ratio_cdf(0.75, rep(0:2, c(500, 300, 200))), 0.9227567421566406, tolerance = 1e-9)
  set.seed(2)
  w1000 <- stats::runif(1000)
  expect_equal(quad_ratio_cdf(c(0.49, 0.5), w1000), c(0.2715386014676069, 0.5582829950053136),
               tolerance = 1e-9)
})

test_that("reflecting the weights reflects the distribution", {
  # P(R < q) for weights w is 1 - P(R < -q) for weights -w
  set.seed(3)
  sets <- list(stats::rexp(7), c(0, 1, 1, 3, 3, 3, 8), stats::runif(200))
  for (w in if (light) sets[2] else sets) {
    q <- stats::quantile(w, c(0.1, 0.45, 0.9), names = FALSE)
    expect_equal(quad_ratio_cdf(q, w) + quad_ratio_cdf(-q, -w), rep(1, 3), tolerance = 1e-9)
  }
})

test_that("a fixed node count gives Pan's procedure bit for bit", {
  w <- c(3, 1, 2, 0.5)
  q <- c(0.1, 1, 1.5, 3)
  for (n in c(1L, 15L, 200L))
    expect_identical(quad_ratio_cdf(q, w, nodes = n),
                     vapply(q, function(x) pan_call(x, c(0.5, 1, 2, 3), 0, n), 0))
  expect_true(is.nan(quad_ratio_cdf(3, w, nodes = 15)))
})

test_that("bad input is refused with a reason", {
  expect_error(quad_ratio_cdf(NA, 1:3), "q must be numeric")
  expect_error(quad_ratio_cdf("1", 1:3), "q must be numeric")
  expect_error(quad_ratio_cdf(1, c(1, NA)), "finite")
  expect_error(quad_ratio_cdf(1, c(1, Inf)), "finite")
  expect_error(quad_ratio_cdf(1, numeric()), "non-empty")
  expect_error(quad_ratio_cdf(1, 1:3, nodes = 0), "nodes")
  expect_error(quad_ratio_cdf(1, 1:3, nodes = 2.5), "nodes")
  expect_error(quad_ratio_cdf(1, 1:3, nodes = c(15, 30)), "nodes")
  expect_error(quad_ratio_cdf(1, 1:3, lower.tail = NA), "lower.tail")
  expect_error(quad_ratio_cdf(1, 1:3, log.p = "yes"), "log.p")
})
