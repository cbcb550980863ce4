\name{tagna_build}
\alias{tagna_build}
\alias{tagna.build}
\title{Which Build of the Module is Loaded}
\description{
  The package holds three builds of its compiled module, for the baseline
  x86-64 instruction set (\code{"baseline"}), for x86-64-v3 (\code{"avx2"})
  and for x86-64-v4 (\code{"avx512"}). When the package is loaded it asks the
  processor (through CPUID) which builds it runs and loads the best of them.
  All builds give the same results.
}
\usage{
tagna_build()
}
\details{
  The option \code{tagna.build}, set before the package is loaded, forces one
  build: \code{options(tagna.build = "baseline")}. A build that the
  processor cannot run is refused with an error, and so is a name that is no
  build.
}
\value{
  The name of the loaded build: \code{"baseline"}, \code{"avx2"} or
  \code{"avx512"}.
}
\examples{
tagna_build()
}
\keyword{utilities}
