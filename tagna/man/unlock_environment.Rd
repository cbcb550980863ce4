\name{unlock_environment}
\alias{unlock_environment}
\title{Unlock a Locked Environment}
\description{
  Clears the locked state of an environment, so that bindings can again be
  added to it and removed from it.
}
\usage{
unlock_environment(env)
}
\arguments{
  \item{env}{an environment.}
}
\details{
  Only the environment's own lock is cleared: bindings that were locked one
  by one (as \code{lockEnvironment(env, bindings = TRUE)} does) stay locked.
}
\value{
  \code{TRUE} when R reports the environment as unlocked afterwards,
  \code{FALSE} otherwise.
}
\seealso{\code{\link{lockEnvironment}}, \code{\link{environmentIsLocked}}}
\examples{
e <- new.env()
lockEnvironment(e)
try(assign("a", 1, envir = e))
unlock_environment(e)
assign("a", 1, envir = e)
environmentIsLocked(e)
}
\keyword{environment}
