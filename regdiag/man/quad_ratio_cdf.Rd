\name{quad_ratio_cdf}
\alias{quad_ratio_cdf}
\title{Distribution function of a ratio of quadratic forms}
\description{
  The probability \eqn{P(\sum_k w_k z_k^2 / \sum_k z_k^2 < q)}{P(sum(w * z^2) / sum(z^2) < q)}
  for independent standard normal \eqn{z_k}, at every point of \code{q}.
  The weights are typically the eigenvalues of the matrix of the numerator's
  quadratic form.
}
\usage{
quad_ratio_cdf(q, weights, nodes = NULL)
}
\arguments{
  \item{q}{numeric vector of points, without \code{NA}; \code{-Inf} and
    \code{Inf} give 0 and 1.}
  \item{weights}{non-empty numeric vector of finite weights, in any order;
    repeated weights are allowed.}
  \item{nodes}{\code{NULL} (the default) for the accurate value described
    below; or one whole number from 1 to \eqn{2^{30}-1}{2^30 - 1}, for Pan's
    procedure with that many quadrature nodes per interval and nothing else.}
}
\details{
  With the default \code{nodes = NULL} each point takes one of four paths,
  each good to well within \eqn{10^{-6}}{1e-6} of the true probability:
  \describe{
    \item{Exact values.}{For \code{q <= min(weights)} the value is 0, for
      \code{q >= max(weights)} it is 1 (the ratio lies between the smallest
      and the largest weight and equals either only with probability 0); when
      all weights are equal, 0 for \code{q} at or below the weight.}
    \item{Beta law.}{The value is \eqn{P(\sum_k (w_k - q) z_k^2 < 0)}{P(sum((w - q) z^2) < 0)};
      weights equal to \code{q} drop out. When two distinct weights
      \eqn{a < b} remain, with multiplicities \eqn{n_a, n_b}, it is
      \code{pbeta((q - a) / (b - a), n_b / 2, n_a / 2)}, exact to the accuracy
      of \code{\link{pbeta}}.}
    \item{Pan's procedure.}{For at most 40 remaining weights, all distinct,
      no two of them (nor a weight and \code{q}) closer than \eqn{10^{-3}}{1e-3}
      of their range, and a quadrature integrand below \eqn{10^3}{1000}:
      Pan's procedure with 32, 64, \dots, 1024 nodes until two successive node
      counts agree within \eqn{10^{-9}}{1e-9}. Outside these limits, or when
      no two counts agree, the next path is taken. Measured error over several
      hundred such points, against the independent evaluation below: at
      most \eqn{5 \times 10^{-11}}{5e-11}. The limits come from failures
      measured without them: close weights let two node counts agree while
      both are off, and large integrands make the alternating sum of the
      procedure cancel; node doubling alone erred by up to
      \eqn{5 \times 10^{-7}}{5e-7} with at most 40 weights, and with 80 or
      more weights the procedure can return values far outside [0, 1].}
    \item{Inversion of the characteristic function.}{Everything else: repeated
      weights, \code{q} at or next to a weight, clustered weights, many
      weights. The probability is \eqn{1/2 - (1/\pi) \int g(s) ds}{1/2 - (1/pi) int g(s) ds}
      over the real line, with \eqn{g(s) = \sin\theta(u) / \rho(u)}{g(s) = sin(theta(u)) / rho(u)},
      \eqn{u = e^s}{u = exp(s)}, \eqn{\theta(u) = \frac12 \sum_j n_j \arctan(\lambda_j u)}{theta(u) = 1/2 sum n_j atan(lambda_j u)},
      \eqn{\rho(u) = \prod_j (1 + \lambda_j^2 u^2)^{n_j/4}}{rho(u) = prod (1 + lambda_j^2 u^2)^(n_j / 4)},
      over the distinct coefficients \eqn{\lambda_j = w_j - q}{lambda_j = w_j - q}
      with multiplicities \eqn{n_j}. The integrand is analytic in a strip
      around the real line and decays exponentially at both ends, so the
      trapezoidal rule converges geometrically; the step is halved until two
      steps agree within \eqn{10^{-10}}{1e-10}. The two cut ends are bounded
      analytically, each below \eqn{10^{-12}}{1e-12}. Measured error on
      several hundred random weight sets with up to 1000 weights, ties, and
      \code{q} at and within a few units in the last place of a weight:
      below \eqn{10^{-12}}{1e-12}. If the step sizes never agree the
      function stops with an error saying so, rather than return a value it
      cannot vouch for; no such case has been found.}
  }
  The figures come from \file{bench/quad-ratio-cdf.R} in the sources, which
  compares every path with an evaluation by another formula: the
  moment generating function inverted along the vertical line through its
  saddle point, integrated adaptively to a relative tolerance of
  \eqn{10^{-12}}{1e-12} and itself checked against the beta law; and it
  prints the time per call.

  With a number for \code{nodes} the function returns, bit for bit, what Pan's
  procedure in the loaded build gives with that many nodes on the sorted
  weights; the classic call is \code{nodes = 15}. That value is not checked:
  its error falls only as \eqn{1/n^2}{1/nodes^2} with two weights, it is
  \code{NaN} or infinite when \code{q} equals a weight or two weights are
  equal, and with more than a few dozen weights it can lie far outside
  [0, 1].
}
\value{
  A numeric vector as long as \code{q}. With \code{nodes = NULL} every
  element lies in [0, 1].
}
\examples{
quad_ratio_cdf(c(1, 1.5, 2), weights = c(0.5, 1, 2, 3))

# Repeated weights: a beta law
quad_ratio_cdf(0.3, c(0, 0, 0, 1, 1, 1))
pbeta(0.3, 1.5, 1.5)

# At and beyond the weights
quad_ratio_cdf(c(0.5, 3, 4), weights = c(0.5, 1, 2, 3))

# Pan's procedure alone, with 15 nodes
quad_ratio_cdf(2.5, c(1, 2, 2.001, 3, 4, 5), nodes = 15)
quad_ratio_cdf(2.5, c(1, 2, 2.001, 3, 4, 5))
}
\keyword{distribution}
