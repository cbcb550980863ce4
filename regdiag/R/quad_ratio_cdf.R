# Distribution function of the ratio of quadratic forms
#   R = sum(w * z^2) / sum(z^2),  z independent standard normal,
# that is F(q) = P(R < q) = P(Q < 0) with Q = sum((w - q) z^2).
#
# Each q takes one of three paths (see .qrc_tails):
#   exact   q outside the open range of the weights: 0 or 1;
#   beta    two distinct non-zero coefficients w - q: a beta law;
#   saddle  everything else: the moment generating function of Q inverted
#           along the vertical line through the saddle point, for the asked
#           tail itself, so that tiny tails keep their relative accuracy.

quad_ratio_cdf <- function(q, weights, lower.tail = TRUE, log.p = FALSE, nodes = NULL) {
  if (!is.numeric(q) || anyNA(q)) stop("q must be numeric without NA")
  if (!is.logical(lower.tail) || length(lower.tail) != 1L || is.na(lower.tail))
    stop("lower.tail must be TRUE or FALSE")
  if (!is.logical(log.p) || length(log.p) != 1L || is.na(log.p))
    stop("log.p must be TRUE or FALSE")
  if (!is.numeric(weights) || length(weights) == 0L || !all(is.finite(weights)))
    stop("weights must be a non-empty vector of finite numbers")
  if (length(weights) > .Machine$integer.max - 1) stop("too many weights")
  if (!is.null(nodes) && (!is.numeric(nodes) || length(nodes) != 1L || is.na(nodes) ||
                          nodes != round(nodes) || nodes < 1 || nodes > 2^30 - 1))
    stop("nodes must be NULL or one whole number from 1 to 2^30 - 1")
  w <- sort(as.double(weights))
  x <- as.double(q)
  if (!is.null(nodes)) {
    nodes <- as.integer(nodes)
    p <- vapply(x, function(x) pan_call(x, w, 0, nodes), 0)
    if (!lower.tail) p <- 1 - p
    if (log.p) p <- log(p)
  } else {
    # Work that does not depend on q, shared by every point.
    distinct <- unique(w)
    count <- tabulate(match(w, distinct), length(distinct))
    p <- vapply(x, function(x) .qrc_tails(x, distinct, count, lower.tail, log.p)$p, 0)
  }
  # Shaped like q, as R's p-functions shape their result.
  for (a in c("dim", "dimnames", "names")) attr(p, a) <- attr(q, a, exact = TRUE)
  p
}

# One q against the sorted distinct finite weights w with multiplicities n:
# list(p, path, points), p the asked tail (its log when log.p), points the
# number of integrand evaluations.
.qrc_tails <- function(q, w, n, lower.tail = TRUE, log.p = FALSE) {
  m <- length(w)
  exact <- function(lower) {
    p <- if (lower == lower.tail) 1 else 0
    list(p = if (log.p) log(p) else p, path = "exact", points = 0L)
  }
  if (q <= w[1L]) return(exact(FALSE))
  if (q >= w[m]) return(exact(TRUE))
  # Coefficients w - q on a scale where nothing overflows: multiplying by a
  # power of two is exact, and so is the difference of close numbers.
  scale <- 2^min(1000, -ceiling(log2(max(abs(w[1L]), abs(w[m]), abs(q)))))
  lam <- w * scale - q * scale
  keep <- lam != 0 # a weight equal to q adds nothing to the sum
  lam <- lam[keep]
  n <- n[keep]
  if (length(lam) == 2L) return(list(p = .qrc_beta(lam, n, lower.tail, log.p), path = "beta", points = 0L))
  # P(Q > 0) is P(-Q < 0): the upper tail is the lower tail of the negated sum.
  s <- .qrc_saddle_lower(if (lower.tail) lam else -lam, n)
  list(p = if (log.p) s$logp else exp(s$logp), path = "saddle", points = s$points)
}

# lam = (a, b), a < 0 < b with multiplicities (na, nb): P(a A + b B < 0) for
# A, B chi-square with na, nb degrees of freedom, i.e. B / (A + B) < -a / (b - a)
# with B / (A + B) ~ Beta(nb / 2, na / 2). pbeta keeps both tails relative.
.qrc_beta <- function(lam, n, lower.tail = TRUE, log.p = FALSE) {
  a <- lam[1L]; b <- lam[2L]; na <- n[1L]; nb <- n[2L]
  x <- -a / (b - a)
  if (x <= 0.5) stats::pbeta(x, nb / 2, na / 2, lower.tail = lower.tail, log.p = log.p)
  else stats::pbeta(b / (b - a), na / 2, nb / 2, lower.tail = !lower.tail, log.p = log.p)
}

# log P(Q < 0) for Q = sum(lam_j * chi2(n_j)), lam of both signs, by
#   P(Q < 0) = -(1 / (2 pi i)) int_{c - i inf}^{c + i inf} M(s) / s ds,
#   M(s) = prod (1 - 2 s lam_j)^(-n_j / 2), 1 / (2 min(lam)) < c < 0.
# With s = c + i t, d_j = 1 / (2 lam_j) - c and the integrand's conjugate
# symmetry this is
#   P = exp(K(c)) / |c| * (1 / pi) int_0^inf exp(A(t)) cos(B(t)) dt,
#   K(c) = -1/2 sum n_j log(1 - 2 c lam_j),
#   A(t) = -1/4 sum n_j log1p((t / d_j)^2) - 1/2 log1p((t / c)^2),
#   B(t) = 1/2 sum n_j atan(t / d_j) - atan(t / c),
# exact for every c in the strip. At the saddle point, K'(c) = 1 / c, B'(0) is
# zero: the integrand starts at 1, positive and at its largest, falls like a
# Gaussian of width tau = 1 / sqrt(sum n_j / (2 d_j^2) + 1 / c^2), and the
# integral is of the order of tau, so that the factor in front carries the
# size of the tail and the integral keeps its relative accuracy however small
# the tail is; log P never underflows.
#
# The integrand's singularities lie on the imaginary axis, at i d_j and i c, no
# nearer to the real axis than tau / sqrt(2). With t = tau sinh(x) they move to
# the edges of the strip |Im x| < pi / 4 or farther, the integrand in x decays
# at least exponentially, and the trapezoidal rule on the whole line converges
# geometrically in 1 / h: the step is halved from .qrc_step until two steps
# agree within .qrc_agree, which leaves the finer one's error near the square
# of that (inst/accuracy/quad-ratio-cdf.R measures it). Each sum stops once a
# bound on the rest of the integral, from exp(A(t)) <= prod(min(1, |d_j| / t)^(n_j / 2))
# * min(1, |c| / t), falls below .qrc_rest of it.
.qrc_step <- 1 / 4
.qrc_agree <- 1e-9
.qrc_rest <- 1e-17
.qrc_max_points <- 2^20

.qrc_saddle_lower <- function(lam, n) {
  # Scale so that min(lam) lies in [-1, -1/2): the strip of c is then
  # (1 / (2 min(lam)), 0), within (-1, -1/4]. Powers of two are exact.
  k <- which.min(lam)
  lam <- lam * 2^-ceiling(log2(-lam[k]))
  sb <- 1 / (2 * lam[k]) # the strip's left end
  # c = sb + delta; d_j = g_j - delta with g_j = 1 / (2 lam_j) - sb written so
  # that it is exact for lam_j next to lam[k], and exactly 0 for k itself.
  g <- (lam[k] - lam) / (2 * lam * lam[k])
  delta <- .qrc_saddle_point(g, n, sb)
  c <- sb + delta
  d <- g - delta
  d[k] <- -delta
  tau <- 1 / sqrt(sum(n / d^2) / 2 + 1 / c^2)
  # K(c): log(1 - 2 c lam_j) as log(2 lam_j d_j), precise near the strip's end,
  # or log1p where 2 c lam_j is small.
  small <- abs(lam) < 0.25
  logs <- numeric(length(lam))
  logs[small] <- log1p(-2 * c * lam[small])
  logs[!small] <- log(2 * lam[!small] * d[!small])
  front <- -0.5 * sum(n * logs) - log(-c)
  # The rest bound's pieces: the term of c counts as a coefficient with n = 2.
  ad <- c(abs(d), -c)
  half <- c(n / 2, 1)
  inv_d <- 1 / d
  AB <- .qrc_exponents(d, n, c, radius = .qrc_series_radius * tau)
  # Sum of f(x) = exp(A(t)) cos(B(t)) cosh(x), t = tau sinh(x), over
  # x = x0, x0 + h, ..., until the rest of the integral is below .qrc_rest of
  # `size`, its estimate.
  points <- 0L
  # Points per round: many where each is cheap, few where the cut matters.
  chunk <- as.integer(min(64L, max(8L, 2^floor(log2(4096 / length(d))))))
  grid_sum <- function(x0, h, size) {
    total <- 0
    j <- seq.int(0L, chunk - 1L)
    repeat {
      x <- x0 + h * j
      t <- tau * sinh(x)
      e <- AB(t)
      total <- total + sum(exp(e$A) * cos(e$B) * cosh(x))
      points <<- points + chunk
      if (.qrc_rest_small(t[chunk], ad, half, size)) break
      if (points > .qrc_max_points) stop("quad_ratio_cdf: the saddle-point integral did not settle")
      x0 <- x0 + h * chunk
    }
    total
  }
  # The trapezoidal rule, its step halved until two steps agree: the error
  # falls geometrically, so the finer one is then far better than the match.
  h <- .qrc_step
  sum_all <- 0.5 + grid_sum(h, h, tau) # t = 0 halved; its integrand is exactly 1
  value <- sum_all * h
  repeat {
    sum_all <- sum_all + grid_sum(h / 2, h, tau * value)
    h <- h / 2
    refined <- sum_all * h
    settled <- abs(refined - value) <= .qrc_agree * abs(refined)
    value <- refined
    if (settled) break
  }
  value <- value * tau / pi
  if (!(value > 0)) stop(sprintf("quad_ratio_cdf: the saddle-point integral gave %g", value))
  # The tail is at most 1; rounding may put a bulk value a few units above.
  list(logp = min(0, front + log(value)), points = points)
}

# A(t) and B(t) for a vector t, as function(t) list(A, B). Where many
# coefficients lie far from the points that matter (|d_j| >= radius), their
# part comes, for t <= radius / 2, from power series in t / d_j summed over j
# once: log1p(u^2) = sum (-1)^(k+1) u^(2k) / k and atan(u) = sum (-1)^k
# u^(2k+1) / (2k + 1), |u| <= 1/2, so .qrc_series_terms terms leave less than
# 1e-17 per unit of weight. Beyond radius / 2 every term is computed directly.
.qrc_series_radius <- 24 # in units of tau; the integrand is below exp(-60) by then when it is Gaussian
.qrc_series_terms <- 36L
.qrc_series_min <- 48L   # fewer far coefficients are cheaper directly

.qrc_exponents <- function(d, n, c, radius) {
  direct <- function(t, inv_d, n) {
    u <- outer(inv_d, t) # t / d_j
    list(A = -0.25 * drop(crossprod(n, log1p(u * u))), B = 0.5 * drop(crossprod(n, atan(u))))
  }
  with_c <- function(e, t) list(A = e$A - 0.5 * log1p((t / c)^2), B = e$B - atan(t / c))
  far <- abs(d) >= radius
  if (sum(far) < .qrc_series_min) return(function(t) with_c(direct(t, 1 / d, n), t))
  # Power sums of (radius / d_j)^k over the far coefficients, in |.| <= n_j.
  K <- .qrc_series_terms
  v <- radius / d[far]
  term <- n[far]
  powers <- numeric(2L * K + 1L)
  for (k in seq_len(2L * K + 1L)) {
    term <- term * v
    powers[k] <- sum(term)
  }
  k <- seq_len(K)
  a_coef <- -0.25 * (-1)^(k + 1) / k * powers[2L * k]                 # of s^(2k)
  b_coef <- 0.5 * (-1)^(c(0L, k)) / (2 * c(0L, k) + 1) * powers[2L * c(0L, k) + 1L] # of s^(2k+1)
  inv_near <- 1 / d[!far]
  n_near <- n[!far]
  inv_d <- 1 / d
  function(t) {
    A <- B <- numeric(length(t))
    close <- t <= radius / 2
    if (any(close)) {
      s <- t[close] / radius
      s2 <- s * s
      a <- 0
      for (co in rev(a_coef)) a <- (a + co) * s2
      b <- 0
      for (co in rev(b_coef)) b <- b * s2 + co
      e <- direct(t[close], inv_near, n_near)
      A[close] <- e$A + a
      B[close] <- e$B + b * s
    }
    if (!all(close)) {
      e <- direct(t[!close], inv_d, n)
      A[!close] <- e$A
      B[!close] <- e$B
    }
    with_c(list(A = A, B = B), t)
  }
}

# Whether the integral of exp(A(t)) beyond T is below .qrc_rest * size. For
# t >= T and the set S of the j with |d_j| <= T (the term of c included, as
# |d| = |c| with n = 2), (d_j^2 + T^2) / (d_j^2 + t^2) <= (d_j^2 + T^2) / t^2
# for j in S and <= 1 otherwise, so that
#   exp(A(t)) <= exp(A(T)) prod_S (1 + d_j^2 / T^2)^(n_j / 4) (T / t)^P,
#   P = sum_S n_j / 2, and the rest is at most
#   exp(-sum_notS n_j / 4 log1p(T^2 / d_j^2) - sum_S n_j / 2 log(T / |d_j|)) T / (P - 1).
.qrc_rest_small <- function(T, ad, half, size) {
  under <- ad <= T
  power <- sum(half[under])
  if (power <= 1) return(FALSE)
  over <- !under
  log_rest <- -0.5 * sum(half[over] * log1p((T / ad[over])^2)) - sum(half[under] * log(T / ad[under])) +
    log(T / (power - 1))
  log_rest < log(.qrc_rest * size)
}

# The saddle point c = sb + delta of K(c) - log(-c) in the strip: the root of
# sum n_j / (2 (g_j - delta)) - 1 / (sb + delta), which rises from -Inf to
# +Inf on 0 < delta < -sb. Newton's method kept inside a shrinking bracket.
# Any c in the strip gives the exact integral; near the saddle point it is
# only cheaper and better conditioned, so a few digits suffice.
.qrc_saddle_point <- function(g, n, sb) {
  lo <- 0
  hi <- -sb
  delta <- -sb / 2
  for (i in 1:200) {
    d <- g - delta
    c <- sb + delta
    f <- sum(n / d) / 2 - 1 / c
    if (f < 0) lo <- delta else hi <- delta
    step <- f / (sum(n / d^2) / 2 + 1 / c^2)
    new <- delta - step
    if (!(new > lo && new < hi)) new <- if (lo == 0) hi / 16 else (lo + hi) / 2
    if (abs(new - delta) <= 1e-9 * delta) return(new)
    delta <- new
  }
  delta
}
