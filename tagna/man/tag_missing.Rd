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
  still a NaN, so \code{is.na} is \code{TRUE} for it. The tag travels with
  the bits, so it lasts exactly as long as R copies the double unchanged: see
  the next section. The sign is part of the stored layout: \code{-x} turns
  the tag \code{"r"} into \code{"-r"} and the other way round, and
  \code{abs(x)} makes every tag positive.
}
\section{Which operations keep a tag}{
  Kept, because R copies the double's bits as they are:
  \itemize{
    \item binary saving and loading: \code{saveRDS}/\code{readRDS},
      \code{save}/\code{load} and \code{serialize}/\code{unserialize}, all
      with their default \code{ascii = FALSE};
    \item subsetting and assignment (\code{x[i]}, \code{x[i] <- y}),
      \code{c}, \code{rev}, \code{sort} and \code{order} with
      \code{na.last = TRUE} or \code{FALSE};
    \item data frames and the work on them that moves rows or columns:
      \code{data.frame}, \code{rbind}, \code{cbind}, \code{merge},
      \code{split}, \code{subset}.
  }
  Lost or mixed up, because R itself does not carry the payload of an NA
  through them, and no package can change that:
  \itemize{
    \item text: \code{saveRDS}, \code{save} and \code{serialize} with
      \code{ascii = TRUE}, \code{write.csv} and other text files,
      \code{dput}/\code{dget}, \code{format} and \code{as.character} all
      write a plain \code{NA};
    \item arithmetic and maths functions: an operation with one tagged NA
      and numbers usually keeps its tag, but nothing guarantees it
      (\code{round} and \code{signif} return a plain \code{NA}); an operation
      between two tagged NAs (\code{x + y}, \code{sum}, \code{cumsum},
      matrix products such as \code{m \%*\% diag(3)}) returns the tag of
      one of them or of neither, as the processor happens to propagate NaNs,
      and \code{cumsum} carries one tag into every later element;
    \item comparisons of values: \code{unique}, \code{duplicated},
      \code{match}, \code{\%in\%}, \code{table} and \code{==} treat every
      NA alike, so that \code{unique} keeps one of several tagged NAs and
      \code{x \%in\% tag_missing("-dk")} is \code{TRUE} wherever \code{x} is
      NA, whatever its tag.
  }
  For the last group, work on the tags themselves with
  \code{\link{missing_tags}} and ordinary vector operations:
  \code{unique(missing_tags(x))}, \code{missing_tags(x) \%in\% c("r", "-dk")},
  \code{table(missing_tags(x), useNA = "ifany")}, or
  \code{\link{has_missing_tag}(x, "-dk")}. Keep data with tags in binary
  files, not text.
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
