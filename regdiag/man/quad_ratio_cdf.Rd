\name{quad_ratio_cdf}
\alias{quad_ratio_cdf}
\title{Distribution function of a ratio of quadratic forms}
\description{
  The probability \eqn{P(\sum_k w_k z_k^2 / \sum_k z_k^2 < q)}{P(sum(w * z^2) / sum(z^2) < q)}
  for independent standard normal \eqn{z_k}, or its upper tail, at every
  point of \code{q}, accurate in relative terms in both tails. The weights
  are typically the eigenvalues of the matrix of the numerator's quadratic
  form.
}
\usage{
quad_ratio_cdf(q, weights, lower.tail = TRUE, log.p = FALSE, nodes = NULL)
}
\arguments{
  \item{q}{numeric vector, matrix or array of points, without \code{NA};
    \code{-Inf} and \code{Inf} give 0 and 1.}
  \item{weights}{non-empty numeric vector of finite weights, in any order;
    repeated weights are allowed.}
  \item{lower.tail}{if \code{TRUE} (the default) \eqn{P(R < q)}{P(R < q)},
    otherwise \eqn{P(R > q)}{P(R > q)}, computed directly (not as 1 minus the
    lower tail).}
  \item{log.p}{if \code{TRUE} the natural logarithm of the probability,
    which stays accurate far below the smallest double, where the
    probability itself is 0.}
  \item{nodes}{\code{NULL} (the default) for the accurate value described
    below; or one whole number from 1 to \eqn{2^{30}-1}{2^30 - 1}, for Pan's
    procedure with that many quadrature nodes per interval and nothing else
    (see \code{\link{pan}}).}
}
\details{
  The value is \eqn{P(Q < 0)}{P(Q < 0)} for
  \eqn{Q = \sum_k (w_k - q) z_k^2}{Q = sum((w - q) z^2)}, and the upper tail
  \eqn{P(Q > 0)}{P(Q > 0)}; weights equal to \code{q} drop out. Each point
  takes one of three paths:
  \describe{
    \item{Exact values.}{For \code{q <= min(weights)} the lower tail is 0, for
      \code{q >= max(weights)} it is 1 (the ratio lies between the smallest
      and the largest weight and equals either only with probability 0).}
    \item{Beta law.}{When two distinct weights \eqn{a < b} remain, with
      multiplicities \eqn{n_a, n_b}, the value is
      \code{pbeta((q - a) / (b - a), n_b / 2, n_a / 2)}, each tail taken from
      \code{\link{pbeta}} directly, as accurate as it is.}
    \item{Saddle-point inversion.}{Everything else. With the cumulant
      function \eqn{K(s) = -\frac12 \sum_j n_j \log(1 - 2 s \lambda_j)}{K(s) = -1/2 sum n_j log(1 - 2 s lambda_j)}
      of \eqn{Q}, over the distinct coefficients
      \eqn{\lambda_j = w_j - q}{lambda_j = w_j - q} with multiplicities
      \eqn{n_j}, the lower tail is the inversion integral
      \eqn{-\frac{1}{2\pi i}\int_{c-i\infty}^{c+i\infty} e^{K(s)} s^{-1} ds}{-1/(2 pi i) int exp(K(s)) / s ds}
      along the vertical line through the saddle point \eqn{c < 0} of
      \eqn{K(s) - \log|s|}{K(s) - log|s|}, and the upper tail the same for
      \eqn{-Q}. On that line the integrand, divided by its value at
      \eqn{c}, starts at 1, positive and at its largest, and decays like a
      Gaussian, so the tail is \eqn{e^{K(c)}/|c|}{exp(K(c)) / |c|} times an
      integral of moderate size: its relative accuracy does not depend on
      how small the tail is, and its logarithm never underflows. The integral
      is taken with the trapezoidal rule after the substitution
      \eqn{t = \tau \sinh x}{t = tau sinh(x)}, under which it converges
      geometrically; the step is halved until two steps agree to
      \eqn{10^{-9}}{1e-9}, and the sum is cut where a bound on the rest falls
      below \eqn{10^{-17}}{1e-17} of it.}
  }
  Accuracy, as measured by \file{accuracy/quad-ratio-cdf.R} in the
  installed package against exact references (the beta law; for weights
  that each occur twice, a finite sum of exponentials), 600 points with up
  to 1300 weights, tails from 0.5 down to \eqn{e^{-12992}}{exp(-12992)}:
  largest relative error of the probability
  \eqn{1.1 \times 10^{-13}}{1.1e-13} (where it is at least
  \eqn{10^{-300}}{1e-300}), of its logarithm
  \eqn{8.3 \times 10^{-14}}{8.3e-14}; lower plus upper tail differ from 1 by
  at most \eqn{8.9 \times 10^{-15}}{8.9e-15} in the bulk. The package's
  tests hold every tail to a relative error of \eqn{10^{-9}}{1e-9}, also
  with \code{log.p = TRUE} below \eqn{\log p = -1500}{log p = -1500}.

  Time per point, CPU microseconds on one x86-64 core with \code{q} at the
  mean of \code{m} uniform weights (the same script prints them; the earlier
  version, which took Pan's procedure or an inversion along the real axis
  and was accurate only in absolute terms, measured alongside it):
  \tabular{rrr}{
    \code{m} \tab earlier \tab now \cr
    10 \tab 170 \tab 190 \cr
    100 \tab 530 \tab 450 \cr
    1000 \tab 1400 \tab 2100
  }
  Far in a tail the integrand has a heavier end and takes more points (at
  the 5\% and 95\% quantiles of 1000 weights, about 1.3 times the earlier
  time, which then gave 0 or 1). For a long \code{q} the sorting and
  tabulation of the weights is done once.

  With a number for \code{nodes} the function returns, bit for bit, what Pan's
  procedure in the loaded build gives with that many nodes on the sorted
  weights (the lower tail; \code{lower.tail = FALSE} gives 1 minus it and
  \code{log.p = TRUE} its logarithm); the classic call is \code{nodes = 15}.
  That value is not checked: its error falls only as
  \eqn{1/n^2}{1/nodes^2} with two weights, it is \code{NaN} or infinite when
  \code{q} equals a weight or two weights are equal, and with more than a
  few dozen weights it can lie far outside [0, 1].
}
\value{
  A numeric vector as long as \code{q}, with its names, dim and dimnames, as
  \code{\link{pnorm}} gives them; zero-length \code{q} gives a zero-length
  result. With \code{nodes = NULL} every element lies in [0, 1] (in
  \eqn{(-\infty, 0]}{(-Inf, 0]} with \code{log.p = TRUE}).
}
\seealso{\code{\link{pan}} for the raw routine, \code{\link{regdiag_build}}.}
\examples{
quad_ratio_cdf(c(1, 1.5, 2), weights = c(0.5, 1, 2, 3))

# Repeated weights: a beta law
quad_ratio_cdf(0.3, c(0, 0, 0, 1, 1, 1))
pbeta(0.3, 1.5, 1.5)

# Small p-values keep their digits, in either tail and in logs
w <- 2 - 2 * cos(pi * (1:41) / 42)
quad_ratio_cdf(0.2, w)
quad_ratio_cdf(c(upper = 3.9), w, lower.tail = FALSE, log.p = TRUE)

# At and beyond the weights
quad_ratio_cdf(c(0.5, 3, 4), weights = c(0.5, 1, 2, 3))

# Pan's procedure alone, with 15 nodes
quad_ratio_cdf(2.5, c(1, 2, 2.001, 3, 4, 5), nodes = 15)
quad_ratio_cdf(2.5, c(1, 2, 2.001, 3, 4, 5))
}
\keyword{distribution}
