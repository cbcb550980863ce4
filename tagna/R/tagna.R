# tagna.R: plain R functions over the tagna module, which keeps a short reason
# (one or two characters, optionally negative) inside R's NA for doubles.
#
#   source("tagna.R")
#   tagna_load()            # installed: this file sits next to the builds
#   tagna_load("build/dist") # or name the folder holding baseline/, avx2/, avx512/
#   x <- c(3, tag_missing("r"), 5, tag_missing("-d"))
#   is.na(x); has_missing_tag(x, "r"); missing_tags(x)

# Where this file was sourced from, remembered while source() is running.
.tagna_home <- local({
  home <- NULL
  for (frame in rev(sys.frames())) {
    if (exists("ofile", envir = frame, inherits = FALSE)) {
      home <- dirname(normalizePath(get("ofile", envir = frame)))
      break
    }
  }
  home
})

# The loaded module and its routines, filled in by tagna_load().
.tagna <- new.env()

# Processor features each build needs, best build first.
tagna_variant_needs <- list(
  avx512 = c("avx", "avx2", "bmi1", "bmi2", "fma", "f16c", "movbe", "abm", "xsave",
             "avx512f", "avx512bw", "avx512cd", "avx512dq", "avx512vl"),
  avx2 = c("avx", "avx2", "bmi1", "bmi2", "fma", "f16c", "movbe", "abm", "xsave"),
  baseline = character()
)

#' Feature flags of this machine's processor, as the kernel lists them.
tagna_cpu_flags <- function(cpuinfo = "/proc/cpuinfo") {
  lines <- if (file.exists(cpuinfo)) readLines(cpuinfo, warn = FALSE) else character()
  line <- grep("^flags[[:space:]]*:", lines, value = TRUE)
  if (length(line) == 0) return(character())
  strsplit(trimws(sub("^[^:]*:", "", line[1])), "[[:space:]]+")[[1]]
}

#' Name of the best build a processor with these flags can run; with `dir`,
#' only builds present there are considered.
tagna_best_variant <- function(flags = tagna_cpu_flags(), dir = NULL) {
  for (variant in names(tagna_variant_needs)) {
    if (!all(tagna_variant_needs[[variant]] %in% flags)) next
    if (!is.null(dir) && !file.exists(file.path(dir, variant, "tagna.so"))) next
    return(variant)
  }
  stop("no build of tagna that this processor can run", if (!is.null(dir)) paste(" in", dir))
}

#' Load a build of the module: by default the best one this processor runs.
#' `dir` holds one folder per build (baseline, avx2, avx512), each with tagna.so.
#' Returns the build's name, invisibly.
tagna_load <- function(dir = .tagna_home, variant = tagna_best_variant(dir = dir)) {
  if (!is.character(dir) || length(dir) != 1) stop("tagna_load: name the folder that holds the builds")
  if (!is.character(variant) || length(variant) != 1 || !variant %in% names(tagna_variant_needs))
    stop("tagna_load: 'variant' must be one of ", paste(names(tagna_variant_needs), collapse = ", "))
  # A build for instructions the processor lacks loads, then kills R at its first call.
  if (!all(tagna_variant_needs[[variant]] %in% tagna_cpu_flags()))
    stop("tagna_load: this processor cannot run the ", variant, " build")
  dll <- dyn.load(file.path(dir, variant, "tagna.so"))
  for (routine in c("_tag", "_has_tag", "_get_tag", "_unlockEnvironment"))
    assign(routine, getNativeSymbolInfo(routine, dll), envir = .tagna)
  .tagna$variant <- variant
  invisible(variant)
}

.tagna_routine <- function(name) {
  if (!exists(name, envir = .tagna, inherits = FALSE)) stop("tagna is not loaded: call tagna_load() first")
  get(name, envir = .tagna, inherits = FALSE)
}

#' Missing values that carry a reason: one NA (a double) per string of `tags`.
#' A tag is the first one or two bytes of its string; a leading "-" makes it a
#' negative tag. "" gives a plain NA. Names are kept. NA is refused: the module
#' would silently store its text "NA" as the reason.
tag_missing <- function(tags) {
  if (!is.character(tags) || anyNA(tags))
    stop("'tags' must be a character vector without NA (\"\" gives a plain NA)")
  x <- .Call(.tagna_routine("_tag"), tags)
  names(x) <- names(tags)
  x
}

#' TRUE where `x` is a tagged NA: with any tag when `tag` is NULL, else with
#' that one tag (one string, "-" first for a negative tag). One character
#' matches a two-character tag that starts with it, and the other way round.
#' Anything but a double vector has no tagged NAs.
has_missing_tag <- function(x, tag = NULL) {
  if (!is.null(tag) && !(is.character(tag) && length(tag) == 1 && !is.na(tag)))
    stop("'tag' must be NULL or one string")
  x_names <- names(x)
  x <- .Call(.tagna_routine("_has_tag"), x, tag)
  names(x) <- x_names
  x
}

#' The tags of the tagged NAs in the double vector `x` ("-" first for negative
#' ones), NA where an element carries none.
missing_tags <- function(x) {
  if (!is.double(x)) stop("'x' must be a double vector")
  tags <- .Call(.tagna_routine("_get_tag"), x)
  names(tags) <- names(x)
  tags
}

#' Clear the locked state of environment `env`, so that bindings can again be
#' added and removed; bindings locked one by one stay locked. TRUE on success.
unlock_environment <- function(env) {
  if (!is.environment(env)) stop("'env' must be an environment")
  .Call(.tagna_routine("_unlockEnvironment"), env)
}
