# Kept once per package (R/load_build.R), identical to
# common/rpackage/load_build.R; a test compares the copies. Loads the best
# build of the package's module that this processor runs, or the one that the
# option <package>.build names.

.builds <- c("avx512", "avx2", "baseline") # best first

# Which builds this processor runs, asked of CPUID by libs/cpu_check.so.
.runs_builds <- function(libs) {
  dll <- dyn.load(file.path(libs, paste0("cpu_check", .Platform$dynlib.ext)))
  on.exit(dyn.unload(dll[["path"]]))
  runs_build <- getNativeSymbolInfo("cpu_runs_build", dll)
  vapply(.builds, function(build) isTRUE(.Call(runs_build, build)), NA)
}

# Loads libs/<build>/<package>.so; returns list(dll, build).
.load_build <- function(libname, pkgname) {
  libs <- file.path(libname, pkgname, "libs")
  runs <- .runs_builds(libs)
  option <- paste0(pkgname, ".build")
  build <- getOption(option)
  if (is.null(build)) {
    build <- .builds[runs][1L]
  } else {
    if (!is.character(build) || length(build) != 1L || !build %in% .builds)
      stop(sprintf("option %s must be one of %s", option, paste0('"', .builds, '"', collapse = ", ")),
           call. = FALSE)
    if (!runs[[build]])
      stop(sprintf("option %s asks for the %s build, which this processor cannot run", option, build),
           call. = FALSE)
  }
  dll <- dyn.load(file.path(libs, build, paste0(pkgname, .Platform$dynlib.ext)))
  list(dll = dll, build = build)
}
