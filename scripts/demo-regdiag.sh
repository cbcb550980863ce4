#!/bin/sh
# demo-regdiag.sh: the distribution function of a ratio of quadratic forms,
# computed by regdiag's pan, next to a Monte Carlo estimate. Uses the package
# as the build installed it next to $CORVEX_DIST (default: build/rlib).
set -e
root=$(cd "$(dirname "$0")/.." && pwd)
rlib=$(dirname "${CORVEX_DIST:-$root/build/dist}")/rlib
R_LIBS="$rlib" Rscript --vanilla /dev/stdin <<'EOF_R'
library(regdiag)
variant <- regdiag_build()
weights <- c(0.4, 0.9, 1.3, 2.2, 3.0, 4.5)
q <- c(0.8, 1.4, 2.0, 2.6, 3.5)
cat(sprintf("regdiag %s build: P(sum(w z^2) / sum(z^2) < q), w = (%s)\n", variant,
            toString(weights)))
set.seed(1)
draws <- 200000L
z2 <- matrix(rnorm(draws * length(weights)), ncol = length(weights))^2
ratio <- drop(z2 %*% weights) / rowSums(z2)
exact <- quad_ratio_cdf(q, weights)
cat(sprintf("%6s  %-20s  %s\n", "q", "quad_ratio_cdf", sprintf("Monte Carlo (%d draws)", draws)))
for (i in seq_along(q))
  cat(sprintf("%6.2f  %-20.15f  %.4f +- %.4f\n", q[i], exact[i], mean(ratio < q[i]),
              2 * sqrt(exact[i] * (1 - exact[i]) / draws)))
EOF_R
