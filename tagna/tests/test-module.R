# _unlockEnvironment, the module's registration with R, its exports and the R helper.

# The environment flags as R itself reports them (its gp field, left out when 0).
env_flags <- function(env) {
  line <- capture.output(.Internal(inspect(env)))[1]
  gp <- regmatches(line, regexpr("gp=0x[0-9a-f]+", line))
  if (length(gp) == 0) 0L else strtoi(sub("gp=0x", "", gp), 16L)
}
lock_bit <- 0x4000

test_that("a locked environment becomes unlocked, a plain one stays so", {
  e <- new.env()
  assign("a", 1, envir = e)
  lockEnvironment(e)
  expect_error(assign("b", 2, envir = e))
  expect_true(unlock(e))
  expect_false(environmentIsLocked(e))
  assign("b", 2, envir = e)
  rm("a", envir = e)
  expect_identical(sort(ls(e)), "b")

  plain <- new.env()
  before <- env_flags(plain)
  expect_true(unlock(plain))
  expect_true(unlock(plain))
  expect_identical(env_flags(plain), before)
  expect_false(environmentIsLocked(plain))
})

test_that("only the lock bit changes, and locked bindings stay locked", {
  # An environment attached to the search path carries another flag bit of R's.
  attached <- attach(NULL, name = "tagna-test-frame")
  on.exit(detach("tagna-test-frame"))
  assign("fixed", 1, envir = attached)
  lockEnvironment(attached, bindings = TRUE)
  locked <- env_flags(attached)
  expect_true(bitwAnd(locked, lock_bit) != 0 && bitwAnd(locked, bitwNot(lock_bit)) != 0)
  expect_true(unlock(attached))
  expect_identical(env_flags(attached), bitwAnd(locked, bitwNot(lock_bit)))
  expect_true(bindingIsLocked("fixed", attached))
  expect_error(assign("fixed", 2, envir = attached), "locked binding")
  expect_identical(get("fixed", envir = attached), 1)
  assign("added", 3, envir = attached)
  expect_identical(get("added", envir = attached), 3)
})

test_that("anything but an environment answers FALSE and is left alone", {
  e <- new.env()
  lockEnvironment(e)
  f <- local(function() 1, e)
  for (x in list(NULL, 1, "e", list(e), f, quote(e), as.name("e")))
    expect_identical(unlock(x), FALSE)
  expect_true(environmentIsLocked(e))
})

test_that("routines are found by name: nothing registered, dynamic lookup on", {
  info <- getLoadedDLLs()[["tagna"]]
  expect_true(info[["dynamicLookup"]])
  routines <- getDLLRegisteredRoutines(info)
  expect_true(all(lengths(routines) == 0))
  for (name in c("_tag", "_has_tag", "_get_tag", "_unlockEnvironment", "TAG_BYTE"))
    expect_true(is.loaded(name, PACKAGE = "tagna"))
})

test_that("TAG_BYTE is a read-only int of value 4", {
  module <- Sys.getenv("CORVEX_MODULE")
  skip_if(!nzchar(Sys.which("nm")) || !nzchar(Sys.which("objdump")), "binutils are not installed")
  symbols <- read.table(text = system2("nm", c("-D", "-S", "--defined-only", shQuote(module)),
                                       stdout = TRUE),
                        col.names = c("address", "size", "type", "name"), colClasses = "character")
  tag_byte <- symbols[symbols$name == "TAG_BYTE", ]
  expect_identical(tag_byte$type, "R")
  expect_identical(strtoi(tag_byte$size, 16L), 4L)
  # Its bytes as stored in the read-only data of the file.
  start <- strtoi(tag_byte$address, 16L)
  dump <- system2("objdump", c("-s", "-j", ".rodata", sprintf("--start-address=0x%x", start),
                               sprintf("--stop-address=0x%x", start + 4), shQuote(module)),
                  stdout = TRUE)
  expect_identical(strsplit(trimws(dump[length(dump)]), " +")[[1]][1:2],
                   c(sprintf("%x", start), "04000000"))
})

test_that("the R helper picks the best build and checks its arguments", {
  source(file.path(dirname(Sys.getenv("CORVEX_TESTFILE")), "..", "R", "tagna.R"), local = TRUE)
  v3 <- tagna_variant_needs$avx2
  v4 <- tagna_variant_needs$avx512
  expect_identical(tagna_best_variant(c("sse2", "avx")), "baseline")
  expect_identical(tagna_best_variant(v4[-length(v4)]), "avx2")
  expect_identical(tagna_best_variant(v4), "avx512")
  builds <- tempfile()
  dir.create(file.path(builds, "baseline"), recursive = TRUE)
  file.create(file.path(builds, "baseline", "tagna.so"))
  expect_identical(tagna_best_variant(v4, dir = builds), "baseline")
  cpuinfo <- tempfile()
  writeLines(c("processor\t: 0", paste("flags\t\t:", paste(v3, collapse = " ")), ""), cpuinfo)
  expect_identical(tagna_cpu_flags(cpuinfo), v3)

  expect_error(has_missing_tag(1), "not loaded")
  dist <- dirname(dirname(Sys.getenv("CORVEX_MODULE")))
  expect_identical(tagna_load(dist, Sys.getenv("CORVEX_VARIANT")), Sys.getenv("CORVEX_VARIANT"))
  expect_error(tagna_load(dist, "sse9"), "must be one of")
  expect_error(tagna_load(c(dist, dist)), "name the folder")
  if (!all(v4 %in% tagna_cpu_flags())) expect_error(tagna_load(dist, "avx512"), "cannot run")

  answers <- c(age = 34, income = NA, children = NA)
  answers[2:3] <- tag_missing(c("r", "-n"))
  expect_identical(missing_tags(answers), c(age = NA, income = "r", children = "-n"))
  expect_identical(has_missing_tag(answers), c(age = FALSE, income = TRUE, children = TRUE))
  expect_identical(unname(has_missing_tag(answers, "-n")), c(FALSE, FALSE, TRUE))
  expect_error(tag_missing(1), "character")
  expect_error(tag_missing(c("r", NA)), "without NA")
  expect_error(has_missing_tag(answers, c("a", "b")), "one string")
  expect_error(has_missing_tag(answers, NA_character_), "one string")
  expect_error(missing_tags(1L), "double")
  expect_error(unlock_environment(list()), "environment")
  e <- new.env()
  lockEnvironment(e)
  expect_true(unlock_environment(e))
})
