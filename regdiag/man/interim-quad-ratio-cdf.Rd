\name{quad_ratio_cdf}
\alias{quad_ratio_cdf}
\title{Distribution Function of a Ratio of Quadratic Forms}
\description{
  \eqn{P(\sum_k w_k z_k^2 / \sum_k z_k^2 < q)}{P(sum(w z^2) / sum(z^2) < q)}
  for independent standard normal \eqn{z_k}, by Pan's procedure with a fixed
  number of nodes per interval.
}
\usage{
quad_ratio_cdf(q, weights, nodes = 15L)
}
\arguments{
  \item{q}{numeric vector of points.}
  \item{weights}{numeric vector of finite weights, in any order.}
  \item{nodes}{number of quadrature nodes per interval.}
}
\value{A double vector as long as \code{q}.}
\examples{
quad_ratio_cdf(c(1, 1.5, 2), weights = c(0.5, 1, 2, 3))
}
\keyword{distribution}
