# Runs the testthat files CORVEX_TESTFILES (one a line) of the package
# CORVEX_PACKAGE, installed in CORVEX_LIBRARY, with the build CORVEX_BUILD, in
# this one R process; a failure ends R with an error. Every skipped test and
# the light mode under valgrind are named in the output.
# One top-level expression: R -f reads the file as its console, so nothing
# that a test reads from the console can cut the script short.
local({
  package <- Sys.getenv("CORVEX_PACKAGE")
  build <- Sys.getenv("CORVEX_BUILD")
  files <- strsplit(Sys.getenv("CORVEX_TESTFILES"), "\n", fixed = TRUE)[[1L]]
  .libPaths(c(Sys.getenv("CORVEX_LIBRARY"), .libPaths()))
  options(structure(list(build), names = paste0(package, ".build")))
  suppressPackageStartupMessages(library(testthat))
  library(package, character.only = TRUE)
  loaded <- get(paste0(package, "_build"), asNamespace(package))()
  if (!identical(loaded, build)) stop("the ", loaded, " build was loaded instead of ", build)
  cat(package, "with the", build, "build\n")
  if (nzchar(Sys.getenv("CORVEX_UNDER_VALGRIND")))
    cat("note: under valgrind the tests run their light mode: fewer cases of each kind\n")
  skipped <- 0L
  for (file in files) {
    stem <- sub("^test-", "", sub("[.][rR]$", "", basename(file)))
    started <- proc.time()[["elapsed"]]
    res <- as.data.frame(testthat::test_dir(dirname(file), filter = paste0("^", stem, "$"), package = package,
                                            load_package = "installed", reporter = "summary",
                                            stop_on_failure = TRUE))
    cat(sprintf("%s: %.1f s\n", basename(file), proc.time()[["elapsed"]] - started))
    for (i in which(res$skipped)) {
      cat(sprintf("note: skipped in %s: %s\n", basename(file), res$test[i]))
      skipped <- skipped + 1L
    }
  }
  cat(sprintf("%d test files passed%s\n", length(files),
              if (skipped) sprintf(", %d tests skipped (named above)", skipped) else ""))
})
