# Distribution function of the ratio of quadratic forms
#   R = sum(w * z^2) / sum(z^2),  z independent standard normal,
# that is F(q) = P(R < q) = P(sum((w - q) z^2) < 0).
#
# Each q takes one of four paths (see .qrc_one):
#   exact     q outside the open range of the weights: 0 or 1;
#   beta      two distinct non-zero coefficients w - q: a beta law;
#   pan       at most .qrc_pan_max_m distinct weights, no ties, none close to
#             another or to q, a moderate integrand: Pan's procedure, nodes
#             doubled until two node counts agree;
#   imhof     everything else, and whatever pan could not settle: the inversion
#             of the characteristic function, with multiplicities.

quad_ratio_cdf <- function(q, weights, nodes = NULL) {
  if (!is.numeric(q) || anyNA(q)) stop("q must be numeric without NA")
  if (!is.numeric(weights) || length(weights) == 0L || !all(is.finite(weights)))
    stop("weights must be a non-empty vector of finite numbers")
  if (length(weights) > .Machine$integer.max - 1) stop("too many weights")
  w <- sort(as.double(weights))
  q <- as.double(q)
  if (!is.null(nodes)) {
    if (!is.numeric(nodes) || length(nodes) != 1L || is.na(nodes) || nodes != round(nodes) ||
        nodes < 1 || nodes > 2^30 - 1)
      stop("nodes must be NULL or one whole number from 1 to 2^30 - 1")
    nodes <- as.integer(nodes)
    return(vapply(q, function(x) pan_call(x, w, 0, nodes), 0))
  }
  vapply(q, function(x) .qrc_one(x, w)$p, 0)
}

# Where pan is trusted, each limit measured (bench/quad-ratio-cdf.R prints the
# figures). Its error has two parts. Quadrature: Gauss-Chebyshev converges
# geometrically, but slowly when a weight or q lies close to an interval, and
# before it settles two node counts can agree while both are off (seen: 6e-8
# with gaps of 1e-6); a smallest gap of 1e-3 of the range keeps 1024 nodes in
# the settled regime. Rounding: the result is an alternating sum of interval
# integrals; when the integrand is large the sum cancels (seen: 5e-7 at
# integrands near 1e5, and 9342 for 80 uniform weights), so the integrand, on
# 16 nodes per interval, must stay below 1e3, and at most 40 weights are used.
.qrc_pan_max_m <- 40L
.qrc_pan_min_gap <- 1e-3
.qrc_pan_max_size <- 1e3
.qrc_pan_nodes <- c(32L, 64L, 128L, 256L, 512L, 1024L)
.qrc_pan_agree <- 1e-9

# One q against sorted finite weights w: list(p, err, path, cost), where err
# is the error estimate of the path (0 for exact values) and cost is the node
# count of pan or the number of points of the inversion.
.qrc_one <- function(q, w) {
  m <- length(w)
  if (q <= w[1L]) return(list(p = 0, err = 0, path = "exact", cost = 0L))
  if (q >= w[m]) return(list(p = 1, err = 0, path = "exact", cost = 0L))
  # Coefficients w - q on a scale where nothing overflows: multiplying by a
  # power of two is exact, and so is the difference of close numbers.
  scale <- 2^min(1000, -ceiling(log2(max(abs(w[1L]), abs(w[m]), abs(q)))))
  lam <- w * scale - q * scale
  lam <- lam[lam != 0] # a weight equal to q adds nothing to the sum
  lam <- lam / max(abs(lam))
  distinct <- unique(lam)
  count <- tabulate(match(lam, distinct), length(distinct))
  if (length(distinct) == 2L) {
    return(list(p = .qrc_beta(distinct, count), err = 0, path = "beta", cost = 0L))
  }
  if (length(lam) <= .qrc_pan_max_m && all(count == 1L)) {
    res <- .qrc_pan(lam)
    if (!is.null(res)) return(res)
  }
  .qrc_imhof(distinct, count, q)
}

# lam = (a, b), a < 0 < b with multiplicities (na, nb): P(a A + b B < 0) for
# A, B chi-square with na, nb degrees of freedom, i.e. B / (A + B) < -a / (b - a)
# with B / (A + B) ~ Beta(nb / 2, na / 2).
.qrc_beta <- function(lam, count) {
  a <- lam[1L]; b <- lam[2L]; na <- count[1L]; nb <- count[2L]
  if (a > b) { a <- lam[2L]; b <- lam[1L]; na <- count[2L]; nb <- count[1L] }
  x <- -a / (b - a)
  if (x <= 0.5) stats::pbeta(x, nb / 2, na / 2)
  else stats::pbeta(b / (b - a), na / 2, nb / 2, lower.tail = FALSE)
}

# Pan's procedure with x = 0 on the distinct non-zero coefficients lam, the
# node count doubled until two counts agree within .qrc_pan_agree. NULL where
# pan is not trusted or the counts never agree.
.qrc_pan <- function(lam) {
  lam <- sort(lam)
  points <- c(lam[lam < 0], 0, lam[lam > 0])
  if (min(diff(points)) < .qrc_pan_min_gap * (points[length(points)] - points[1L]) ||
      .qrc_pan_size(lam) > .qrc_pan_max_size)
    return(NULL)
  nodes <- .qrc_pan_nodes
  prev <- pan_call(0, lam, 0, nodes[1L])
  for (n in nodes[-1L]) {
    p <- pan_call(0, lam, 0, n)
    if (is.finite(p) && is.finite(prev) && abs(p - prev) <= .qrc_pan_agree &&
        p >= -.qrc_pan_agree && p <= 1 + .qrc_pan_agree)
      return(list(p = min(1, max(0, p)), err = abs(p - prev), path = "pan", cost = n))
    prev <- p
  }
  NULL
}

# The largest integrand term of pan (x = 0, t = 0) on 16 Chebyshev nodes of each
# interval of the block it integrates: sqrt(prod |y / (y - lam_k)|) over the
# weights that are not end points of the interval.
.qrc_pan_size <- function(lam) {
  m <- length(lam)
  s <- sum(lam < 0)
  block <- if (m - 2L * s >= 0L) seq_len(s) else rev(seq.int(s + 1L, m))
  count <- length(block)
  cosines <- cos((2 * (1:16) - 1) * pi / 32)
  largest <- -Inf
  for (i in seq_len((count + 1L) %/% 2L)) {
    ends <- if (2L * i <= count) block[2L * i - 1:0] else block[count]
    u <- lam[ends[1L]]
    v <- if (length(ends) == 2L) lam[ends[2L]] else 0
    y <- (u + v) / 2 - cosines * (u - v) / 2
    others <- lam[-ends]
    logs <- length(others) * log(abs(y)) - colSums(log(abs(outer(others, y, function(a, b) b - a))))
    largest <- max(largest, logs / 2)
  }
  exp(largest)
}

# Inversion of the characteristic function (Imhof's formula for t = 0):
#   P(Q < 0) = 1/2 - (1/pi) int_0^inf sin(theta(u)) / (u rho(u)) du,
#   theta(u) = 1/2 sum n_j atan(lam_j u), rho(u) = prod (1 + lam_j^2 u^2)^(n_j / 4),
# for Q = sum_j lam_j chi2(n_j). With u = exp(s) the integrand
# g(s) = sin(theta) / rho is analytic in the strip |Im s| < pi / 2 and decays
# exponentially at both ends, so the trapezoidal rule on the whole line,
# h * sum_k g(a + k h), converges geometrically as h falls; h is halved until
# two steps agree. The grid is cut at both ends, with bounds:
#   Left:  |g(s) - c1 e^s| <= C3 e^(3 s) with c1 = 1/2 sum n_j lam_j and
#          C3 = A^3 / 6 + sum n_j |lam_j|^3 / 6 + |c1| sum n_j lam_j^2 / 4,
#          A = 1/2 sum n_j |lam_j| (from |sin x - x| <= |x|^3 / 6,
#          |atan x - x| <= |x|^3 / 3, 1 - 1/rho <= sum n_j lam_j^2 u^2 / 4), so
#          the grid points below a add c1 e^a h / (e^h - 1), within C3 e^(3a) / 3.
#   Right: |g(s)| <= prod (|lam_j| e^s)^(-n_j / 2) = exp(-L - r s / 2),
#          L = 1/2 sum n_j log|lam_j|, r = sum n_j, so the part above b is at most
#          (2 / r) exp(-L - r b / 2).
.qrc_tail <- 1e-12          # bound on each cut end of the integral
.qrc_agree <- 1e-10         # two steps agree: |difference| / pi below this
.qrc_max_points <- 2^20     # per q; beyond it the function gives up
.qrc_series_u <- 0.5        # below this u, theta and log(rho) come from power sums

.qrc_imhof <- function(lam, count, q, max_points = .qrc_max_points) {
  r <- sum(count)
  A <- 0.5 * sum(count * abs(lam))
  c1 <- 0.5 * sum(count * lam)
  C3 <- A^3 / 6 + sum(count * abs(lam)^3) / 6 + abs(c1) * sum(count * lam^2) / 4
  a <- log(3 * .qrc_tail / C3) / 3
  L <- 0.5 * sum(count * log(abs(lam)))
  b <- max(a + 1, (2 / r) * (log(2 / (r * .qrc_tail)) - L))
  g <- .qrc_integrand(lam, count)
  below <- function(h) c1 * exp(a) * h / expm1(h)
  h <- 0.5
  k <- ceiling((b - a) / h)
  sum_grid <- h * sum(g(a + h * (0:k)))
  total <- sum_grid + below(h)
  repeat {
    sum_grid <- sum_grid / 2 + h / 2 * sum(g(a + h * (0:(k - 1) + 0.5)))
    h <- h / 2
    k <- 2 * k
    refined <- sum_grid + below(h)
    diff <- abs(refined - total) / pi
    total <- refined
    if (diff <= .qrc_agree) break
    if (2 * k > max_points)
      stop(sprintf(paste("quad_ratio_cdf: at q = %.17g the inversion did not settle",
                         "(two step sizes still differ by %.2g after %d points)"), q, diff, k + 1))
  }
  p <- 0.5 - total / pi
  err <- diff + 2 * .qrc_tail / pi
  if (p < -1e-9 || p > 1 + 1e-9)
    stop(sprintf("quad_ratio_cdf: at q = %.17g the inversion gave %.3g, outside [0, 1]", q, p))
  list(p = min(1, max(0, p)), err = err, path = "imhof", cost = k + 1)
}

# g(s) for a vector s. Points with u = e^s below .qrc_series_u use the power
# series of atan and log1p in u (|lam| <= 1, so they converge at least as
# 2^-k): a few dozen terms in place of one atan and one log1p per weight.
.qrc_integrand <- function(lam, count) {
  r <- sum(count)
  terms <- ceiling((log(r) + 18 * log(10)) / log(1 / .qrc_series_u))
  powers <- numeric(terms)
  term <- count
  for (k in seq_len(terms)) {
    term <- term * lam
    powers[k] <- sum(term)
  }
  odd <- seq(1L, terms, by = 2L)
  even <- seq(2L, terms, by = 2L)
  theta_coef <- 0.5 * powers[odd] * (-1)^((odd - 1) / 2) / odd
  logrho_coef <- 0.25 * powers[even] * (-1)^(even / 2 + 1) / (even / 2)
  direct <- function(u) {
    x <- outer(lam, u)
    theta <- 0.5 * drop(crossprod(count, atan(x)))
    logrho <- 0.25 * drop(crossprod(count, log1p(x * x)))
    sin(theta) * exp(-logrho)
  }
  series <- function(u) {
    u2 <- u * u
    theta <- 0
    for (co in rev(theta_coef)) theta <- theta * u2 + co
    theta <- theta * u
    logrho <- 0
    for (co in rev(logrho_coef)) logrho <- logrho * u2 + co
    logrho <- logrho * u2
    sin(theta) * exp(-logrho)
  }
  chunk <- max(1L, floor(2^18 / length(lam)))
  function(s) {
    u <- exp(s)
    out <- numeric(length(u))
    small <- u < .qrc_series_u
    out[small] <- series(u[small])
    big <- which(!small)
    for (i in seq(1L, by = chunk, length.out = ceiling(length(big) / chunk))) {
      idx <- big[i:min(length(big), i + chunk - 1L)]
      out[idx] <- direct(u[idx])
    }
    out
  }
}
