# Runs the testthat file named by CORVEX_TESTFILE; a failure ends R with an error.
suppressPackageStartupMessages(library(testthat))
testthat::test_file(Sys.getenv("CORVEX_TESTFILE"), reporter = "summary", stop_on_failure = TRUE)
