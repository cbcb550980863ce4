dll <- getLoadedDLLs()[["regdiag"]]

test_that("pan is reachable only through the .Fortran table, with five arguments", {
  routines <- getDLLRegisteredRoutines(dll)
  expect_identical(names(routines$.Fortran), "pan")
  expect_identical(routines$.Fortran$pan$numParameters, 5L)
  expect_length(routines$.C, 0L)
  expect_length(routines$.Call, 0L)
  expect_length(routines$.External, 0L)
  expect_false(getLoadedDLLs()[["regdiag"]][["dynamicLookup"]])
  expect_true(is.loaded("pan", PACKAGE = "regdiag", type = "Fortran"))
  # the raw symbol is exported but R must not find it by name
  expect_false(is.loaded("pan_", PACKAGE = "regdiag"))
  expect_error(getNativeSymbolInfo("pan_", dll))
  expect_error(.C("pan_", 1, 0L, 0, 1L, 0, PACKAGE = "regdiag"))
  # the table's count is enforced; the types are not checked, so any five do
  expect_error(.Fortran("pan", 1, 0L, 0, 1L, PACKAGE = "regdiag"), "argument")
  expect_error(.Fortran("pan", 1, 0L, 0, 1L, 0, 0, PACKAGE = "regdiag"), "argument")
  expect_identical(.Fortran("pan", 0.5, 0L, 0, 1L, 7, PACKAGE = "regdiag")[[5L]], 1)
})

test_that("the package loads the build asked for, else the best the processor runs", {
  expect_true(variant %in% c("baseline", "avx2", "avx512"))
  expect_match(dll[["path"]], paste0("/libs/", variant, "/regdiag[.]so$"))
  if (!is.null(getOption("regdiag.build"))) expect_identical(variant, getOption("regdiag.build"))
})
