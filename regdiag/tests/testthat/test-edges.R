w4 <- c(0.5, 1, 2, 3)
w7 <- c(0.3, 0.9, 1.4, 2.6, 3.3, 4.1, 5.0)

test_that("the worked cases give these exact doubles in every build, also from the reference", {
  fused <- variant != "baseline"
  cases <- list(
    list(1, 0, 0, 15, 1), list(0, 1, 0, 15, 0),
    list(0.1, w4, 0, 15, 0), list(3.5, w4, 0, 15, 1),
    list(1.5, w4, 0, 15, 0x1.c3b8afd3f2f41p-2),          # 0.4411342118371416
    list(1.5, rev(w4), 0, 15, 0x1.c3b8afd3f2f42p-2),     # 0.44113421183714163
    list(1.5, w4, 0.7, 15, 0x1.39da7670ae0d2p-1),        # 0.6129948627995196
    list(1.5, w4, -0.7, 15, 0x1.19aad54b577a4p-2),       # 0.2750657393679552
    list(1.5, w4, 0, 1, 0x1.c9f25c5bfedd9p-2),           # 0.4472135954999579
    list(0.8, c(0.2, 0.5, 1, 1.7, 2.5), 0, 15, 0x1.bd124baac900bp-3), # 0.21732005228943793
    list(1, 0, -0.5, 15, 0x1.eb033931e5b8dp-2),          # 0.479504483862393
    list(2.2, w7, 0, 15, 0x1.69b4b99b6800ap-2),          # 0.3532284737684682
    list(3, w7, 0, 15, 0x1.7625f4c515b55p-1),            # 0.730758332308009
    list(0, 1, 0.5, 15, 0),
    list(2, c(1, 2, 3), 0, 15, 0x1.00262d254e1c6p-1),    # 0.5002912624395826
    list(2, c(0.5, 1, 1.5, 2), 0, 15, NaN),
    list(1.5, w4, 0, 0, NaN), list(1.5, w4, 0, -2, 0),
    # the one case where the fused builds differ: 0.4249771808329518 / ...17
    list(1.25, w4, 0.5, 15, if (fused) 0x1.b32d37d4e52d5p-2 else 0x1.b32d37d4e52d6p-2))
  # The reference is the oracle of the bit-for-bit comparison: it must give
  # these values too, or a fault shared with pan would go unseen.
  for (c in cases) for (routine in c("pan", if (have_reference) "pan_reference")) {
    got <- get(routine)(c[[1]], c[[2]], c[[3]], c[[4]])
    label <- sprintf("%s x=%g w=(%s) t=%g n=%d", routine, c[[1]], toString(c[[2]]), c[[3]], c[[4]])
    if (is.nan(c[[5]])) expect_true(is.nan(got), label = label)
    else expect_identical(got, c[[5]], label = label) # exact, but +0 and -0 alike
  }
})

test_that("counts out of range and NaN inputs give 0, 1 or NaN by the steps", {
  # m <= 0 reads nothing from values: 1 when t >= 0 holds, else 0 (NaN too)
  for (m in c(0L, -3L)) {
    expect_identical(pan(numeric(), numeric(), 0, m = m), 1)
    expect_identical(pan(numeric(), numeric(), 2, m = m), 1)
    expect_identical(pan(numeric(), numeric(), -1, m = m), 0)
    expect_identical(pan(numeric(), numeric(), NaN, m = m), 0)
    expect_identical(pan(numeric(), numeric(), NA, m = m), 0)
  }
  # n = 0: infinite steps turn the first interval's update into NaN, an empty
  # block keeps its starting value; n < 0: no nodes, the starting value
  expect_true(is.nan(pan(1, 0, -0.5, n = 0)))
  expect_identical(pan(0, 1, 0.5, n = 0), 0)
  expect_identical(pan(3, w7, 0, n = -1), 1)
  expect_identical(pan(2.2, w7, 0, n = -1), 0)
  expect_identical(pan(1.5, rev(w4), 0.3, n = -.Machine$integer.max), 1)
  # a NaN x stops no scan
  expect_identical(pan(NaN, w4, 0), 1)
  expect_identical(pan(NA, w4, 0.5), 1)
  expect_true(is.nan(pan(NaN, w4, -0.5)))
  # a NaN threshold fails every comparison: trailing block, NaN unless empty
  expect_true(is.nan(pan(1.5, w4, NaN)))
  expect_identical(pan(3.5, w4, NaN), 1)
  expect_true(is.nan(pan(1.5, c(0.5, NaN, 2, 3), 0)))
})

test_that("only x and the m weights are read, and no input changes", {
  args <- list(c(1.5, w4, NaN, -7), 4L, 0.7, 15L, -1)
  out <- do.call(.Fortran, c("pan", args, NAOK = TRUE, PACKAGE = "regdiag"))
  expect_identical(out[[5L]], pan(1.5, w4, 0.7))
  expect_identical(out[1:4], args[1:4])
})
