# Accuracy and speed of quad_ratio_cdf against independent evaluations.
#   Rscript bench/quad-ratio-cdf.R [build] [sets]
# Uses the installed regdiag package when there is one; otherwise the R code of
# this checkout with build/dist/<build>/regdiag.so (default "baseline").
# sets: number of random weight sets (default 300).
#
# References, each computed another way than the function does:
#   - two distinct weights (any multiplicities): the beta law, stats::pbeta;
#   - any weights: inversion of the moment generating function along the
#     vertical line through its saddle point (a Bromwich integral, not the
#     real-axis integral the function uses), by stats::integrate to a relative
#     tolerance of 1e-12; it is checked here against the beta law first;
#   - Monte Carlo on a few sets, as a sanity check only.
args <- commandArgs(trailingOnly = TRUE)
build <- if (length(args) >= 1) args[1] else "baseline"
n_sets <- if (length(args) >= 2) as.integer(args[2]) else 300L

if (requireNamespace("regdiag", quietly = TRUE)) {
  ns <- asNamespace("regdiag")
  quad_ratio_cdf <- get("quad_ratio_cdf", ns)
  qrc_one <- get(".qrc_one", ns)
  pan_call <- get("pan_call", ns)
  cat("regdiag package", format(utils::packageVersion("regdiag")), "\n")
} else {
  script <- sub("^--file=", "", grep("^--file=", commandArgs(FALSE), value = TRUE)[1])
  root <- dirname(dirname(normalizePath(script)))
  dll <- dyn.load(file.path(root, "build", "dist", build, "regdiag.so"))
  pan_symbol <- getNativeSymbolInfo("pan", dll)
  pan_call <- function(x, weights, t, nodes)
    .Fortran(pan_symbol, c(x, weights), length(weights), t, nodes, 0)[[5L]]
  for (f in list.files(file.path(root, "regdiag", "R"), "^(quad_ratio_cdf|cdf-.*)[.]R$", full.names = TRUE))
    source(f)
  qrc_one <- .qrc_one
  cat("regdiag from", root, "build", build, "\n")
}
cat("(the machine is shared with other jobs: times are the best of several runs)\n\n")

# ---- references -------------------------------------------------------------

# P(sum((w - q) z^2) < 0) = -(1 / (2 pi i)) int_{c - i inf}^{c + i inf} M(s) / s ds
# for c < 0 in the strip where M(s) = prod (1 - 2 lam s)^(-1/2) exists, and
# 1 - (1 / (2 pi i)) int ... for c > 0. c is the saddle point of log M(c) - log|c|
# on the side of the fewer coefficients.
ref_cdf1 <- function(q, w) {
  w <- sort(w)
  if (q <= w[1]) return(0)
  if (q >= w[length(w)]) return(1)
  scale <- 2^-ceiling(log2(max(abs(c(w, q)))))
  lam <- w * scale - q * scale
  lam <- lam[lam != 0]
  lam <- lam / max(abs(lam))
  u <- sort(unique(lam))
  n <- tabulate(match(lam, u))
  lam <- u
  K <- function(c) -sum(n / 2 * log1p(-2 * lam * c)) - log(abs(c))
  side <- if (sum(n[lam > 0]) <= sum(n[lam < 0])) 1 else -1
  cmax <- if (side > 0) 1 / (2 * max(lam)) else 1 / (2 * min(lam))
  c0 <- stats::optimize(function(t) K(cmax * t), c(1e-9, 1 - 1e-9), tol = 1e-10)$minimum * cmax
  sig <- 1 / sqrt(sum(n / 2 * (2 * lam)^2 / (1 - 2 * lam * c0)^2) + 1 / c0^2)
  f <- function(y) {
    s <- complex(real = c0, imaginary = y)
    Re(exp(-colSums(n / 2 * log(1 - 2 * outer(lam, s)))) / s)
  }
  # Beyond Y the integrand is below prod(2 |lam| y)^(-n/2) / y: a tail under 1e-16.
  r <- sum(n)
  logY <- (log(2 / r) - sum(n / 2 * log(2 * abs(lam))) + 16 * log(10)) / (r / 2)
  br <- c(0, sig * 2^(0:max(2, ceiling((logY - log(sig)) / log(2)))))
  total <- 0
  est <- 0
  for (i in seq_len(length(br) - 1)) {
    it <- stats::integrate(f, br[i], br[i + 1], rel.tol = 1e-12, abs.tol = 1e-15,
                           subdivisions = 2000L, stop.on.error = FALSE)
    if (!(it$message %in% c("OK", "roundoff error was detected"))) stop(it$message)
    total <- total + it$value
    est <- est + it$abs.error
  }
  if (est / pi > 1e-10) stop("reference: estimated error ", est / pi)
  if (side > 0) 1 - total / pi else -total / pi
}
ref_cdf <- function(q, w) vapply(q, ref_cdf1, 0, w = w)

# Two distinct weights a < b, multiplicities na, nb.
beta_cdf <- function(q, a, na, b, nb) stats::pbeta((q - a) / (b - a), nb / 2, na / 2)

mc_cdf <- function(q, w, draws = 2e5) {
  z2 <- matrix(stats::rchisq(draws * length(w), 1), length(w))
  ratio <- colSums(w * z2) / colSums(z2)
  vapply(q, function(x) mean(ratio < x), 0)
}

classic <- function(q, w) quad_ratio_cdf(q, w, nodes = 15L)

# ---- the reference against the beta law -----------------------------------

cat("Reference (saddle-point Bromwich integral) against the beta law\n")
set.seed(11)
worst <- 0
for (i in 1:40) {
  na <- sample(c(1:6, 50, 400), 1)
  nb <- sample(c(1:6, 50, 400), 1)
  a <- stats::rnorm(1)
  b <- a + stats::rexp(1)
  w <- c(rep(a, na), rep(b, nb))
  mu <- (na * a + nb * b) / (na + nb)
  q <- c(stats::runif(3, a, b), mu)
  worst <- max(worst, abs(ref_cdf(q, w) - beta_cdf(q, a, na, b, nb)))
}
cat(sprintf("  160 points, multiplicities 1 to 400: largest difference %.2g\n\n", worst))

# ---- the cases that failed before -------------------------------------------

set.seed(1)
w80 <- stats::runif(80)
w6 <- c(1, 2, 2.001, 3, 4, 5)
eps <- .Machine$double.eps
cases <- list(
  list("80 uniform weights, q = 0.5", 0.5, w80),
  list("c(0,0,0,1,1,1), q = 0.3", 0.3, c(0, 0, 0, 1, 1, 1)),
  list("four of each, q = 0.3", 0.3, rep(0:1, each = 4)),
  list("(1,2,2.001,3,4,5), q = 2.5", 2.5, w6),
  list("(1,2,2.001,3,4,5), q = 2 (a weight)", 2, w6),
  list("(1,2,2.001,3,4,5), q = 2 + 4 ulp", 2 + 8 * eps, w6),
  list("(1,2,2.001,3,4,5), q = 2.001 - 1 ulp", 2.001 - 2 * eps, w6),
  list("(1,2,2.001,3,4,5), q = 5 (the maximum)", 5, w6),
  list("(1,2,2.001,3,4,5), q = 5 - 1e-9", 5 - 1e-9, w6),
  list("(0.5,1,2,3), q = 1 (a weight)", 1, c(0.5, 1, 2, 3)),
  list("(0,1,1,1,2), q = 1 (a tied weight)", 1, c(0, 1, 1, 1, 2)),
  list("(0,1,1,1,2), q = 0.7", 0.7, c(0, 1, 1, 1, 2)),
  list("500 x 0, 300 x 1, 200 x 2, q = 0.75", 0.75, rep(0:2, c(500, 300, 200))),
  list("1000 uniform weights, q = mean", 0.5, stats::runif(1000)),
  list("(1, 1, 1), q = 1", 1, c(1, 1, 1)),
  list("(0, 1), q = -3 (below)", -3, c(0, 1)))
cat("Cases that failed before\n")
cat(sprintf("  %-40s %-18s %-18s %8s %-6s %s\n", "case", "value", "reference", "|diff|", "path", "15 nodes"))
for (cs in cases) {
  d <- qrc_one(cs[[2]], sort(cs[[3]]))
  r <- ref_cdf(cs[[2]], cs[[3]])
  cat(sprintf("  %-40s %-18.15f %-18.15f %8.1e %-6s %.6g\n", cs[[1]], d$p, r, abs(d$p - r), d$path,
              classic(cs[[2]], cs[[3]])))
}
cat("\n")

# ---- random weight sets ---------------------------------------------------------

# Weight sets of the kinds that trouble the procedure: spread, skewed, clustered
# (nearly equal weights), tied, and q at, next to and between weights.
make_weights <- function(m) {
  kind <- sample(c("uniform", "exponential", "normal", "clustered", "ties", "integer"), 1)
  w <- switch(kind,
    uniform = stats::runif(m),
    exponential = stats::rexp(m),
    normal = stats::rnorm(m, 10, 3),
    clustered = {
      centres <- stats::runif(sample(2:5, 1))
      sample(centres, m, replace = TRUE) + 10^stats::runif(m, -12, -3)
    },
    ties = sample(stats::runif(max(2, m %/% sample(c(2, 5, 50), 1))), m, replace = TRUE),
    integer = sample(0:sample(2:9, 1), m, replace = TRUE))
  list(kind = kind, w = w)
}
# The ratio has mean sum(w) / m and, for large m, about the normal spread below.
make_q <- function(w) {
  m <- length(w)
  mu <- mean(w)
  sdr <- sqrt(2 * sum((w - mu)^2)) / m
  at <- sample(w, 1)
  c(mu + sdr * stats::rnorm(2), stats::runif(1, min(w), max(w)), at,
    at + sample(c(-1, 1), 1) * abs(at) * eps * sample(1:4, 1))
}

set.seed(2024)
rows <- list()
for (i in seq_len(n_sets)) {
  m <- max(2L, round(exp(stats::runif(1, log(2), log(1000)))))
  g <- make_weights(m)
  w <- g$w
  if (length(unique(w)) < 2) w[1] <- w[1] - 1
  for (q in make_q(w)) {
    d <- tryCatch(qrc_one(q, sort(w)), error = function(e) list(p = NA, err = NA, path = conditionMessage(e), cost = NA))
    r <- ref_cdf(q, w)
    rows[[length(rows) + 1]] <- data.frame(set = i, kind = g$kind, m = m, ties = m - length(unique(w)), q = q,
                                          p = d$p, ref = r, err = abs(d$p - r), est = d$err,
                                          path = d$path, stringsAsFactors = FALSE)
  }
}
res <- do.call(rbind, rows)
cat(sprintf("Random weight sets: %d sets, m from %d to %d, %d with ties; %d points\n",
            n_sets, min(res$m), max(res$m), length(unique(res$set[res$ties > 0])), nrow(res)))
bad <- is.na(res$p)
cat(sprintf("  errors raised: %d; values outside [0, 1]: %d\n", sum(bad),
            sum(res$p < 0 | res$p > 1, na.rm = TRUE)))
for (p in unique(res$path[!bad])) {
  s <- res[!bad & res$path == p, ]
  cat(sprintf("  path %-6s %4d points: largest |error| %.2g, median %.2g; largest estimate %.2g\n",
              p, nrow(s), max(s$err), stats::median(s$err), max(s$est)))
}
for (k in unique(res$kind)) {
  s <- res[!bad & res$kind == k, ]
  cat(sprintf("  kind %-11s %4d points: largest |error| %.2g\n", k, nrow(s), max(s$err)))
}
big <- res[!bad & res$m > 300, ]
cat(sprintf("  m above 300: %d points, largest |error| %.2g\n", nrow(big), max(big$err)))
cat(sprintf("  largest |error| overall: %.2g (requirement 1e-6)\n\n", max(res$err[!bad])))
if (any(bad)) print(res[bad, ])

# ---- Pan's procedure with and without its limits -------------------------------

# Up to 40 distinct weights of kinds that strain the quadrature (wide spread,
# gaps from 1e-6 up, powers of two, two tight clusters), q near the ends, near
# a weight and in between. "Unguarded" is the node doubling alone, as the
# function would run it without its limits on gaps and integrand size.
pan_unguarded <- function(lam) {
  prev <- pan_call(0, lam, 0, 32L)
  for (n in c(64L, 128L, 256L, 512L, 1024L)) {
    p <- pan_call(0, lam, 0, n)
    if (is.finite(p) && is.finite(prev) && abs(p - prev) <= 1e-9 && p >= -1e-9 && p <= 1 + 1e-9)
      return(p)
    prev <- p
  }
  NA
}
qrc_pan <- if (exists(".qrc_pan")) .qrc_pan else get(".qrc_pan", asNamespace("regdiag"))
set.seed(99)
guarded <- unguarded <- numeric()
for (i in seq_len(n_sets)) {
  m <- sample(3:40, 1)
  w <- switch(sample(5, 1), stats::runif(m), exp(stats::rnorm(m, 0, 5)), cumsum(10^stats::runif(m, -6, 0)),
              2^-(1:m), sample(c(0, 1), m, TRUE) + 10^stats::runif(1, -8, -2) * stats::runif(m))
  w <- sort(unique(w))
  m <- length(w)
  if (m < 3) next
  qs <- c(w[1] + (w[m] - w[1]) * c(1e-6, 1e-3, 0.5, 1 - 1e-3), w[2] + 1e-7 * (w[3] - w[2]),
          stats::runif(2, w[1], w[m]))
  for (q in qs) {
    lam <- (w - q)[w != q]
    lam <- lam / max(abs(lam))
    if (length(lam) < 3) next
    r <- ref_cdf1(q, w)
    p <- pan_unguarded(lam)
    if (!is.na(p)) unguarded <- c(unguarded, abs(p - r))
    g <- qrc_pan(lam)
    if (!is.null(g)) guarded <- c(guarded, abs(g$p - r))
  }
}
largest <- function(x) if (length(x)) max(x) else NA
cat("Pan's procedure, up to 40 weights, node doubling 32 to 1024\n")
cat(sprintf("  unguarded: %4d points settled, largest |error| %.2g, %d above 1e-9\n",
            length(unguarded), largest(unguarded), sum(unguarded > 1e-9)))
cat(sprintf("  with the function's limits: %4d points, largest |error| %.2g\n\n",
            length(guarded), largest(guarded)))

# ---- Monte Carlo sanity check -------------------------------------------------

cat("Monte Carlo (2e5 draws; standard error about 1e-3)\n")
set.seed(5)
for (w in list(w80, w6, c(0, 0, 0, 1, 1, 1), stats::rexp(300))) {
  q <- stats::quantile(w, c(0.3, 0.5, 0.7), names = FALSE)
  q <- mean(w) + (q - mean(w)) / sqrt(length(w))
  cat(sprintf("  m = %4d: largest |value - MC| %.2g\n", length(w), max(abs(quad_ratio_cdf(q, w) - mc_cdf(q, w)))))
}
cat("\n")

# ---- time per call ------------------------------------------------------------

best_us <- function(f, calls) {
  times <- vapply(1:5, function(i) system.time(for (k in seq_len(calls)) f())[["elapsed"]], 0)
  1e6 * min(times) / calls
}
cat("Time per call, microseconds (q at the mean of the weights)\n")
cat(sprintf("  %6s %12s %12s %s\n", "m", "default", "15 nodes", "path"))
set.seed(3)
for (m in c(10, 100, 1000)) {
  w <- stats::runif(m)
  q <- mean(w)
  calls <- if (m == 1000) 20 else 200
  cat(sprintf("  %6d %12.0f %12.0f %s\n", m, best_us(function() quad_ratio_cdf(q, w), calls),
              best_us(function() quad_ratio_cdf(q, w, nodes = 15L), calls), qrc_one(q, sort(w))$path))
}
