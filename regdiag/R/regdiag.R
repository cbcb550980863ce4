# regdiag from R: loads the fastest build of the module that this processor can
# run and offers the distribution function of a ratio of quadratic forms.
#
#   source("regdiag.R")
#   regdiag_load()               # installed: this file sits next to the builds
#   regdiag_load("build/dist")   # or name the folder holding baseline/, avx2/, avx512/
#   quad_ratio_cdf(c(1, 1.5, 2), weights = c(0.5, 1, 2, 3))

# The folder this file was sourced from, found while source() is running.
.regdiag_home <- local({
  home <- NULL
  for (frame in rev(sys.frames())) {
    if (exists("ofile", envir = frame, inherits = FALSE)) {
      home <- dirname(normalizePath(get("ofile", envir = frame)))
      break
    }
  }
  home
})

.regdiag <- new.env(parent = emptyenv())

# The best of "avx512", "avx2" and "baseline" for this processor, judged by the
# instruction-set flags the kernel reports.
regdiag_variant <- function(cpuinfo = "/proc/cpuinfo") {
  line <- grep("^flags", readLines(cpuinfo, warn = FALSE), value = TRUE)[1]
  flags <- if (is.na(line)) character() else strsplit(sub("^flags[^:]*:", "", line), "[[:space:]]+")[[1]]
  has <- function(...) all(c(...) %in% flags)
  v3 <- c("avx", "avx2", "bmi1", "bmi2", "fma", "f16c", "movbe", "abm", "xsave")
  if (has(v3, "avx512f", "avx512bw", "avx512cd", "avx512dq", "avx512vl")) {
    "avx512"
  } else if (has(v3)) {
    "avx2"
  } else {
    "baseline"
  }
}

# Loads <dir>/<variant>/regdiag.so once; later calls return the build loaded
# first. Returns the variant, invisibly.
regdiag_load <- function(dir = .regdiag_home, variant = regdiag_variant()) {
  if (!is.null(.regdiag$pan)) return(invisible(.regdiag$variant))
  if (is.null(dir)) stop("regdiag: name the folder that holds the builds")
  stopifnot(is.character(dir), length(dir) == 1L,
            variant %in% c("baseline", "avx2", "avx512"))
  path <- file.path(dir, variant, "regdiag.so")
  if (!file.exists(path)) stop("regdiag: no module at ", path)
  dll <- dyn.load(path)
  .regdiag$pan <- getNativeSymbolInfo("pan", dll)
  .regdiag$variant <- variant
  invisible(variant)
}

# P(sum(weights * z^2) / sum(z^2) < q) for independent standard normal z, at
# every point of q, with `nodes` quadrature nodes per interval. The default 15
# is good to about 1e-6 with four weights and better with more, but to only
# about 1e-3 with two, where the error falls as 1/nodes^2. At a q that equals one
# of the weights, or lies within a few rounding steps of one, nodes can fall on
# q itself; the procedure then divides 0 by 0 and gives NaN.
quad_ratio_cdf <- function(q, weights, nodes = 15L) {
  if (is.null(.regdiag$pan)) stop("regdiag: call regdiag_load() first")
  if (!is.numeric(q) || anyNA(q)) stop("q must be numeric without NA")
  if (!is.numeric(weights) || length(weights) == 0L || !all(is.finite(weights)))
    stop("weights must be a non-empty vector of finite numbers")
  if (length(weights) > .Machine$integer.max - 1) stop("too many weights")
  if (!is.numeric(nodes) || length(nodes) != 1L || is.na(nodes) || nodes != round(nodes) ||
      nodes < 1 || nodes > 2^30 - 1)
    stop("nodes must be one whole number from 1 to 2^30 - 1")
  w <- sort(as.double(weights))
  vapply(as.double(q), function(x) {
    .Fortran(.regdiag$pan, c(x, w), length(w), 0, as.integer(nodes), 0)[[5L]]
  }, 0)
}
