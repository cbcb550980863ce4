\name{has_missing_tag}
\alias{has_missing_tag}
\title{Which Values are Missing for a Given Reason}
\description{
  \code{TRUE} where an element of \code{x} is an NA made by
  \code{\link{tag_missing}}: with any tag, or with the one asked for.
}
\usage{
has_missing_tag(x, tag = NULL)
}
\arguments{
  \item{x}{a vector, matrix or data frame. Only double values carry tags;
    every element of any other type gives \code{FALSE}.}
  \item{tag}{\code{NULL} for any tag, or one string: a tag of one or two bytes
    of whole UTF-8 characters, \code{"-"} first for a negative tag. It is
    converted to UTF-8 first; a string that is not a tag is refused with an
    error that names it.}
}
\details{
  The sign must agree: \code{"a"} does not match \code{"-a"}. Second
  characters count only when both the value and \code{tag} have one, so
  \code{"d"} matches the tags \code{"d"} and \code{"dk"}, and \code{"dk"}
  matches \code{"d"} and \code{"dk"} but not \code{"dx"}. Since the sign is
  stored in the value, \code{-x} and \code{abs(x)} change what matches
  (see \code{\link{tag_missing}}).
}
\value{
  A logical vector shaped as \code{is.na(x)} is: with the names, dim and
  dimnames of \code{x}, and for a data frame a logical matrix with one column
  per column of \code{x}.
}
\seealso{\code{\link{tag_missing}}, \code{\link{missing_tags}}}
\examples{
income <- c(ada = 41000, ben = tag_missing("dk"), cleo = tag_missing("-n"))
has_missing_tag(income)
has_missing_tag(income, "dk")
has_missing_tag(income, "d")   # one character matches "dk" too
has_missing_tag(-income, "n")  # negation turned "-n" into "n"

survey <- data.frame(age = c(34, tag_missing("r")), name = c("Ada", "Ben"))
has_missing_tag(survey, "r")
}
\keyword{NA}
