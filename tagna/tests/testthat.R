library(testthat)
library(tagna)

test_check("tagna")
