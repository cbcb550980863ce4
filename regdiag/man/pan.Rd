\name{pan}
\alias{pan}
\alias{regdiag-pan}
\title{Pan's Procedure, the Module's Raw Routine}
\description{
  The routine behind \code{\link{quad_ratio_cdf}}, called directly through
  R's \code{.Fortran} interface: the probability
  \eqn{P(\sum_k (w_k - x) z_k^2 < t)}{P(sum((w - x) z^2) < t)} for independent
  standard normal \eqn{z_k}, by Pan's procedure with \eqn{n} Gauss-Chebyshev
  nodes per interval. With \eqn{t = 0} it is the distribution function at
  \eqn{x} of the ratio \eqn{\sum_k w_k z_k^2 / \sum_k z_k^2}{sum(w z^2) / sum(z^2)}.
}
\details{
  The call is
  \preformatted{.Fortran("pan", as.double(c(x, w)), as.integer(m), as.double(t),
         as.integer(n), 0, PACKAGE = "regdiag")[[5]]}
  with, in this order and of exactly these storage types:
  \describe{
    \item{\code{c(x, w)}}{double: the point \eqn{x}, then the \eqn{m}
      weights, sorted (ascending or descending; the order is not checked).}
    \item{\code{m}}{integer: the number of weights, at most
      \code{length(w)}.}
    \item{\code{t}}{double: the threshold; 0 for the ratio.}
    \item{\code{n}}{integer: nodes per interval, from 1 to
      \eqn{2^{30}-1}{2^30 - 1}; 15 is the classic choice.}
    \item{\code{0}}{double: receives the result.}
  }
  \code{.Fortran} returns its arguments as a list; the result is its fifth
  element. The routine is registered without a list of argument types, so R
  passes whatever it is given, and the routine reads \code{m} and \code{n} as
  32-bit integers: write \code{as.integer} (or \code{4L}). A double there is
  read as a different number (for small whole numbers, 0), which gives 1 or
  \code{NaN} instead of the probability; an \code{m} larger than the length of
  the weights makes the routine read past the vector and may crash R.

  Out-of-range counts give what the procedure's steps give, never an error:
  \eqn{m \le 0}{m <= 0} gives 1 when \eqn{t \ge 0}{t >= 0} and 0 otherwise,
  \eqn{n = 0} gives \code{NaN} (or 0 or 1 when nothing is integrated),
  \eqn{n < 0} gives 0 or 1. A weight equal to \eqn{x} and equal end weights can
  give \code{NaN} or infinite values, and with more than a few dozen weights
  the value can lie far outside [0, 1]: \code{\link{quad_ratio_cdf}} with
  \code{nodes = NULL} is the accurate route, and with \code{nodes = n} it
  returns this routine's value bit for bit after checking its arguments.
}
\value{
  A list of the five arguments as passed; its fifth element holds the
  probability.
}
\seealso{\code{\link{quad_ratio_cdf}}, \code{\link{regdiag_build}}}
\examples{
x <- 1.5; w <- c(0.5, 1, 2, 3)
.Fortran("pan", as.double(c(x, w)), as.integer(length(w)), 0, 15L, 0,
         PACKAGE = "regdiag")[[5]]
quad_ratio_cdf(x, w, nodes = 15)
}
\keyword{distribution}
