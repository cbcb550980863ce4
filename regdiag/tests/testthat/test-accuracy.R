# P(sum((w - x) z^2) < t) by numerical inversion of the characteristic function
# (Imhof's formula), with R's adaptive quadrature.
imhof <- function(x, w, t = 0) {
  lambda <- w - x
  integrand <- function(u) {
    theta <- 0.5 * colSums(atan(outer(lambda, u))) - 0.5 * t * u
    rho <- exp(0.25 * colSums(log1p(outer(lambda^2, u^2))))
    sin(theta) / (u * rho)
  }
  i <- integrate(integrand, 0, Inf, rel.tol = 1e-10, abs.tol = 1e-12, subdivisions = 10000L,
                 stop.on.error = FALSE)
  0.5 - i$value / pi
}

test_that("with many nodes pan matches the inverted characteristic function", {
  # Measured with 1000 nodes on these weights: differences up to 1.3e-9, most
  # below 1e-11, and the same at 100 or 5000 nodes, so what remains is the
  # quadrature error of the inversion, not of pan. 1e-8 leaves room for it
  # while a wrong sign, interval or excluded weight costs far more.
  # (With t != 0 and dozens of weights the alternating sum cancels badly in
  # the far tails, about 1e-7, so the long form is checked with t = 0 only.)
  set.seed(7)
  sets <- list(c(0.5, 1, 2, 3), 2 - 2 * cos(pi * (1:10) / 11), sort(rexp(6)),
               sort(runif(8, -1, 3), decreasing = TRUE), c(0.2, 0.5, 1, 1.7, 2.5))
  # Under valgrind one point of each sign of t: the R quadrature of the
  # reference is what costs there, not pan.
  ts <- if (under_valgrind) c(0.3, -0.4) else c(0, 0.3, -0.4)
  probs <- if (under_valgrind) 0.45 else c(0.2, 0.45, 0.7)
  if (under_valgrind) sets <- sets[4]
  for (w in sets) {
    for (t in ts) {
      for (x in quantile(w, probs)) {
        expect_lt(abs(pan(x, w, t, n = 1000L) - imhof(x, w, t)), 1e-8,
                  label = sprintf("x=%g t=%g w=(%s)", x, t, toString(signif(w, 4))))
      }
    }
  }
  w40 <- 2 - 2 * cos(pi * (1:40) / 41)
  for (x in if (under_valgrind) 1.7 else c(0.5, 1.7, 3.1)) expect_lt(abs(pan(x, w40, 0, n = 1000L) - imhof(x, w40)), 1e-8)
})

test_that("pan matches closed forms: one weight, and two weights (arcsine law)", {
  # m = 1: P(-z^2 < t) for t < 0 is P(z^2 > -t)
  expect_lt(abs(pan(1, 0, -0.5, n = 200L) - 2 * pnorm(-sqrt(0.5))), 1e-13)
  # m = 2: the ratio is w1 + (w2 - w1) sin^2(phi), phi uniform. The node terms
  # behave like sqrt(y - x) at x, so the rule converges only as 1/n^2:
  # measured 1.6e-6 at n = 500 and 1.6e-8 at n = 5000 in the worst of these.
  w <- c(0.3, 2.1)
  for (q in c(0.4, 1, 1.7, 2.05)) {
    want <- 2 / pi * asin(sqrt((q - w[1]) / (w[2] - w[1])))
    expect_lt(abs(pan(q, w, 0, n = 10000L) - want), 1e-8)
    expect_lt(abs(pan(q, rev(w), 0, n = 10000L) - want), 1e-8)
  }
})

test_that("pan_call gives the double that .Fortran gives, and checks storage types", {
  w <- c(0.5, 1, 2, 3)
  for (x in c(0, 1.25, 1.5, 4)) for (t in c(0, 0.5, -0.7))
    expect_identical(pan_call(x, w, t, 15L), pan(x, w, t))
  expect_identical(pan_call(1, numeric(), -1, 15L), 0)
  expect_lt(abs(pan_call(1.3, w, 0, 200L) - imhof(1.3, w)), 1e-8)
  for (args in list(list(1L, w, 0, 15L), list(1, 1:4, 0, 15L), list(1, w, 0L, 15L), list(1, w, 0, 15),
                    list(c(1, 2), w, 0, 15L), list(1, w, c(0, 1), 15L), list(1, w, 0, 1:2)))
    expect_error(do.call(pan_call, args), "pan_call")
})
