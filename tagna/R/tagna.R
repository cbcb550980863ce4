# tagna: missing values (NA of type double) that carry a short reason, a tag of
# one or two bytes of UTF-8, "-" first for a negative tag, kept in the bits of
# R's NA by the module's routines.

# The loaded build and its routines, filled in when the package is loaded.
.tagna <- new.env(parent = emptyenv())

.onLoad <- function(libname, pkgname) {
  loaded <- .load_build(libname, pkgname)
  .tagna$dll <- loaded$dll
  .tagna$build <- loaded$build
  for (routine in c("_tag", "_has_tag", "_get_tag", "_unlockEnvironment"))
    .tagna[[routine]] <- getNativeSymbolInfo(routine, loaded$dll)
}

.onUnload <- function(libpath) {
  if (!is.null(.tagna$dll)) dyn.unload(.tagna$dll[["path"]])
}

tagna_build <- function() .tagna$build

# Tags in UTF-8, each one or two bytes of whole UTF-8 characters after an
# optional "-" ("" as well when `empty`); the error names the refused ones.
.utf8_tags <- function(tags, caller, empty = FALSE) {
  tags <- enc2utf8(tags)
  bytes <- nchar(tags, type = "bytes")
  valid <- validUTF8(tags)
  checked <- tags
  checked[!valid] <- ""
  negative <- valid & startsWith(checked, "-")
  size <- bytes - negative
  ok <- valid & (size == 1L | size == 2L | (empty & bytes == 0L))
  if (!all(ok)) {
    bad <- unique(tags[!ok])
    what <- if (length(bad) == 1L) "not a tag:" else "not tags:"
    named <- paste(encodeString(utils::head(bad, 5L), quote = "\""), collapse = ", ")
    stop(caller, ": ", what, " ", named, "; a tag is one or two bytes of whole UTF-8 characters",
         " after an optional \"-\"", call. = FALSE)
  }
  tags
}

# The result shaped like x, as is.na shapes it: names, dim and dimnames kept.
.keep_shape <- function(out, x) {
  for (a in c("dim", "dimnames", "names")) attr(out, a) <- attr(x, a, exact = TRUE)
  out
}

# f applied to each column of the data frame x, bound as is.na binds it.
.by_column <- function(x, f, empty) {
  y <- if (length(x)) do.call("cbind", lapply(x, f)) else matrix(empty, length(row.names(x)), 0L)
  if (.row_names_info(x) > 0L) rownames(y) <- row.names(x)
  y
}

tag_missing <- function(tags) {
  if (!is.character(tags)) stop("tag_missing: 'tags' must be a character vector", call. = FALSE)
  if (anyNA(tags))
    stop("tag_missing: 'tags' holds NA, which is no tag (\"\" gives a plain NA)", call. = FALSE)
  .keep_shape(.Call(.tagna[["_tag"]], .utf8_tags(tags, "tag_missing", empty = TRUE)), tags)
}

has_missing_tag <- function(x, tag = NULL) {
  if (!is.null(tag)) {
    if (!is.character(tag) || length(tag) != 1L || is.na(tag))
      stop("has_missing_tag: 'tag' must be NULL or one string", call. = FALSE)
    tag <- .utf8_tags(tag, "has_missing_tag")
  }
  if (is.data.frame(x)) return(.by_column(x, function(column) has_missing_tag(column, tag), FALSE))
  .keep_shape(.Call(.tagna[["_has_tag"]], x, tag), x)
}

missing_tags <- function(x) {
  if (is.data.frame(x)) {
    # Columns of other types carry no tags.
    return(.by_column(x, function(column) {
      if (is.double(column)) missing_tags(column)
      else .keep_shape(rep(NA_character_, length(column)), column)
    }, NA_character_))
  }
  if (!is.double(x))
    stop("missing_tags: 'x' must be a double vector or a data frame", call. = FALSE)
  tags <- .Call(.tagna[["_get_tag"]], x)
  # Tags stored by other means than tag_missing need not be UTF-8: keep them as bytes.
  invalid <- !validUTF8(tags)
  if (any(invalid)) tags[invalid] <- `Encoding<-`(tags[invalid], "bytes")
  .keep_shape(tags, x)
}

unlock_environment <- function(env) {
  if (!is.environment(env)) stop("unlock_environment: 'env' must be an environment", call. = FALSE)
  .Call(.tagna[["_unlockEnvironment"]], env)
}
