\name{missing_tags}
\alias{missing_tags}
\title{The Reasons Why Values are Missing}
\description{
  Reads back the tags that \code{\link{tag_missing}} stored: \code{"-"} first
  for a negative tag, \code{NA} where an element carries none.
}
\usage{
missing_tags(x)
}
\arguments{
  \item{x}{a double vector or matrix, or a data frame, whose columns of other
    types than double give \code{NA}.}
}
\value{
  A character vector in UTF-8 shaped as \code{is.na(x)} is: with the names,
  dim and dimnames of \code{x}, and for a data frame a character matrix with
  one column per column of \code{x}. A stored tag whose bytes are not UTF-8
  (one not made by \code{tag_missing}) is returned with the encoding
  \code{"bytes"}.
}
\seealso{\code{\link{tag_missing}}, \code{\link{has_missing_tag}}}
\examples{
x <- matrix(c(1, tag_missing("r"), tag_missing("-dk"), 4), 2,
            dimnames = list(c("a", "b"), c("first", "second")))
missing_tags(x)
missing_tags(data.frame(x = c(tag_missing(intToUtf8(233)), 2), y = c("u", "v")))

## tags survive binary saving and reloading (not ascii = TRUE, not text files)
file <- tempfile(fileext = ".rds")
saveRDS(x, file)
missing_tags(readRDS(file))
unlink(file)
}
\keyword{NA}
