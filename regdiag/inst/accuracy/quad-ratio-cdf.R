# Accuracy and speed of quad_ratio_cdf, the measurement behind the figures of
# its help page. Run with the installed package:
#   Rscript -e 'source(system.file("accuracy", "quad-ratio-cdf.R", package = "regdiag"))'
# Optional: sets <- 200 (random weight sets per reference) before sourcing.
#
# Exact references, each computed another way than the function does:
#   - two distinct weights with multiplicities: the beta law (stats::pbeta);
#   - every weight twice: a finite sum of exponentials,
#       P(Q < 0) = sum over lam_j < 0 of prod_{k != j} lam_j / (lam_j - lam_k),
#     lam = distinct weights - q, used where one to three terms make the tail;
#   - everywhere else in the bulk: lower + upper tail = 1.
library(regdiag)
if (!exists("sets")) sets <- 200L
ns <- asNamespace("regdiag")
saddle_lower <- get(".qrc_saddle_lower", ns)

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
# relative error of a tail from its log, the log's error relative to max(1, |log p|)
log_err <- function(got, want) abs(got - want) / pmax(1, abs(want))
p_err <- function(got, want) ifelse(want > log(1e-300), abs(exp(got) / exp(want) - 1), NA)

set.seed(2026)
rows <- list()
add <- function(kind, m, got, want) rows[[length(rows) + 1L]] <<-
  data.frame(kind = kind, m = m, log_p = want, log_err = log_err(got, want), p_err = p_err(got, want))
for (i in seq_len(sets)) {
  m <- max(8L, round(exp(stats::runif(1, log(8), log(500)))))
  w <- switch(sample(4, 1), stats::runif(m), 2 - 2 * cos(pi * seq_len(m) / (m + 1)),
              10^stats::runif(m, -6, 6), cumsum(stats::rexp(m)))
  w <- sort(unique(w))
  m <- length(w)
  k <- sample(1:3, 1)
  f <- 10^stats::runif(1, -8, 0)
  below <- w[k] + f * (w[k + 1L] - w[k])
  above <- w[m - k + 1L] - f * (w[m - k + 1L] - w[m - k])
  add("twice, lower", 2 * m, quad_ratio_cdf(below, rep(w, 2), log.p = TRUE), twice_log_tail(below, w, -1))
  add("twice, upper", 2 * m, quad_ratio_cdf(above, rep(w, 2), lower.tail = FALSE, log.p = TRUE),
      twice_log_tail(above, w, +1))
  # two distinct weights through the general route (the function itself takes pbeta)
  n <- sample(c(1:6, 30, 300, 1000), 2, replace = TRUE)
  x <- 10^stats::runif(1, -12, 0)
  lower <- stats::runif(1) < 0.5
  lam <- if (lower) c(0, 1) - x else x - c(0, 1)
  add("beta, general route", sum(n), saddle_lower(lam, n)$logp,
      stats::pbeta(x, n[2] / 2, n[1] / 2, lower.tail = lower, log.p = TRUE))
}
res <- do.call(rbind, rows)
cat(sprintf("quad_ratio_cdf against exact references: %d points, m up to %d, log p from %.0f to %.2g\n",
            nrow(res), max(res$m), min(res$log_p), max(res$log_p)))
for (k in unique(res$kind)) {
  s <- res[res$kind == k, ]
  cat(sprintf("  %-20s %4d points: largest relative error of p %.2g (where p >= 1e-300), of log p %.2g\n",
              k, nrow(s), max(s$p_err, na.rm = TRUE), max(s$log_err)))
}
cat(sprintf("  overall: p %.2g, log p %.2g; %d points with p below 1e-300\n",
            max(res$p_err, na.rm = TRUE), max(res$log_err), sum(is.na(res$p_err))))

# the bulk: both tails, each computed on its own, add up to 1
worst_sum <- 0
for (i in seq_len(sets %/% 4)) {
  w <- stats::runif(sample(c(5, 50, 500), 1))^2
  q <- stats::quantile(w, stats::runif(3, 0.2, 0.8), names = FALSE)
  worst_sum <- max(worst_sum, abs(quad_ratio_cdf(q, w) + quad_ratio_cdf(q, w, lower.tail = FALSE) - 1))
}
cat(sprintf("  bulk, lower + upper - 1: largest %.2g\n\n", worst_sum))

# time per q, at the mean of uniform weights and at five quantiles
cpu_us <- function(f, calls) {
  best <- Inf
  for (r in 1:5) {
    t0 <- proc.time()
    for (k in seq_len(calls)) f()
    t1 <- proc.time() - t0
    best <- min(best, t1[["user.self"]] + t1[["sys.self"]])
  }
  1e6 * best / calls
}
cat("CPU time per q, microseconds (best of 5)\n")
cat(sprintf("  %6s %12s %22s\n", "m", "q = mean", "5 quantiles 5%..95%"))
set.seed(3)
for (m in c(10, 100, 1000)) {
  w <- stats::runif(m)
  q5 <- stats::quantile(w, c(0.05, 0.3, 0.5, 0.7, 0.95), names = FALSE)
  calls <- if (m == 1000) 10 else 50
  cat(sprintf("  %6d %12.0f %22.0f\n", m, cpu_us(function() quad_ratio_cdf(mean(w), w), calls),
              cpu_us(function() quad_ratio_cdf(q5, w), calls) / 5))
}
