# Runs the testthat file CORVEX_TESTFILE of the package CORVEX_PACKAGE, installed
# in CORVEX_LIBRARY, with the build CORVEX_BUILD; a failure ends R with an error.
package <- Sys.getenv("CORVEX_PACKAGE")
build <- Sys.getenv("CORVEX_BUILD")
file <- Sys.getenv("CORVEX_TESTFILE")
.libPaths(c(Sys.getenv("CORVEX_LIBRARY"), .libPaths()))
options(structure(list(build), names = paste0(package, ".build")))
suppressPackageStartupMessages(library(testthat))
library(package, character.only = TRUE)
loaded <- get(paste0(package, "_build"), asNamespace(package))()
if (!identical(loaded, build)) stop("the ", loaded, " build was loaded instead of ", build)
cat(package, "with the", build, "build\n")
stem <- sub("^test-", "", sub("[.][rR]$", "", basename(file)))
testthat::test_dir(dirname(file), filter = paste0("^", stem, "$"), package = package,
                   load_package = "installed", reporter = "summary", stop_on_failure = TRUE)
