# Stand-in until the accurate quad_ratio_cdf (R/quad_ratio_cdf.R, which sorts
# after this file and so wins) replaces this file and
# man/interim-quad-ratio-cdf.Rd: Pan's procedure with a fixed node count, as
# the helper file offered it.
quad_ratio_cdf <- function(q, weights, nodes = 15L) {
  if (!is.numeric(q) || anyNA(q)) stop("q must be numeric without NA")
  if (!is.numeric(weights) || length(weights) == 0L || !all(is.finite(weights)))
    stop("weights must be a non-empty vector of finite numbers")
  if (!is.numeric(nodes) || length(nodes) != 1L || is.na(nodes) || nodes != round(nodes) ||
      nodes < 1 || nodes > 2^30 - 1)
    stop("nodes must be one whole number from 1 to 2^30 - 1")
  w <- sort(as.double(weights))
  vapply(as.double(q), function(x) pan_call(x, w, 0, as.integer(nodes)), 0)
}
