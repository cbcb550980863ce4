\name{tag_missing}
\alias{tag_missing}
\title{Missing Values that Carry a Reason}
\description{
  Makes one NA of type double per string of \code{tags}, each carrying its
  string as a tag: a reason why the value is missing. R sees a plain NA;
  \code{\link{has_missing_tag}} and \code{\link{missing_tags}} read the tag
  back.
}
\usage{
tag_missing(tags)
}
\arguments{
  \item{tags}{a character vector. Each element is a tag: one or two bytes of
    whole UTF-8 characters (such as \code{"r"}, \code{"dk"} or \code{"\enc{é}{e}"}),
    optionally preceded by \code{"-"} for a negative tag. The empty string
    gives a plain NA without a tag.}
}
\details{
  Tags are converted to UTF-8 first, so that a string gives the same tag
  whatever its declared encoding. A string that is not a tag (longer than two
  bytes after the optional \code{"-"}, \code{"-"} alone, a character cut in
  two, or \code{NA}) is refused with an error that names it.

  The tag is kept inside the 64 bits of the double: its bytes in the fifth and
  sixth byte of R's NA, and a negative tag as the sign bit. The value is
  still a NaN, so \code{is.na} is \code{TRUE} for it, and the tag survives
  copying, subsetting, \code{c}, \code{saveRDS} and \code{readRDS}.
  Arithmetic does not keep it in general, and the sign is part of the
  stored layout: \code{-x} turns the tag \code{"r"} into \code{"-r"} and the
  other way round, and \code{abs(x)} makes every tag positive.
}
\value{
  A double vector of NAs, with the names, dim and dimnames of \code{tags}.
}
\seealso{\code{\link{has_missing_tag}}, \code{\link{missing_tags}}}
\examples{
## "r": refused to answer, "dk": did not know, "-n": question did not apply
age <- c(34, tag_missing("r"), 51, tag_missing("-n"))
is.na(age)
missing_tags(age)
mean(age, na.rm = TRUE)

## the sign is stored in the value: negation and abs() change it
missing_tags(-age)
missing_tags(abs(age))

## a string that is no tag is refused
try(tag_missing("refused"))
}
\keyword{NA}
