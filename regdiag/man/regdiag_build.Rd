\name{regdiag_build}
\alias{regdiag_build}
\alias{regdiag.build}
\title{Which Build of the Module is Loaded}
\description{
  The package holds three builds of its compiled module, for the baseline
  x86-64 instruction set (\code{"baseline"}), for x86-64-v3 (\code{"avx2"})
  and for x86-64-v4 (\code{"avx512"}). When the package is loaded it asks the
  processor (through CPUID) which builds it runs and loads the best of them.
  The two vector builds fuse two operations of Pan's procedure into fused
  multiply-adds, so that their results may differ from the baseline build's
  in the last bits; they agree with each other bit for bit.
}
\usage{
regdiag_build()
}
\details{
  The option \code{regdiag.build}, set before the package is loaded, forces
  one build: \code{options(regdiag.build = "baseline")}, for instance to get
  the baseline build's bits on any processor. A build that the processor
  cannot run is refused with an error, and so is a name that is no build.
}
\value{
  The name of the loaded build: \code{"baseline"}, \code{"avx2"} or
  \code{"avx512"}.
}
\examples{
regdiag_build()
}
\keyword{utilities}
