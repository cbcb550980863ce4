# _unlockEnvironment, the module's registration with R, its exports and the
# choice of build.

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
  module <- getLoadedDLLs()[["tagna"]][["path"]]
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

test_that("the package loads the build asked for, else the best the processor runs", {
  build <- tagna_build()
  expect_true(build %in% c("baseline", "avx2", "avx512"))
  expect_match(getLoadedDLLs()[["tagna"]][["path"]], paste0("/libs/", build, "/tagna[.]so$"))
  if (!is.null(getOption("tagna.build"))) expect_identical(build, getOption("tagna.build"))

  skip_if(under_valgrind, "valgrind hides the processor's vector levels")
  # The dynamic loader's own view of the psABI levels this processor supports.
  loader <- "/lib64/ld-linux-x86-64.so.2"
  skip_if_not(file.exists(loader), "no x86-64 dynamic loader to compare with")
  help <- suppressWarnings(system2(loader, "--help", stdout = TRUE))
  supported <- grep("^ *x86-64-v[234] \\(supported", help, value = TRUE)
  levels <- sub("^ *(x86-64-v[234]) .*", "\\1", supported)
  best <- if ("x86-64-v4" %in% levels) "avx512" else if ("x86-64-v3" %in% levels) "avx2" else "baseline"
  # A fresh R with the option set (or not) before loading.
  load_with <- function(option) {
    code <- sprintf("options(tagna.build = %s); cat(tryCatch({library(tagna); tagna_build()},
                     error = conditionMessage))", deparse(option))
    out <- system2(file.path(R.home("bin"), "Rscript"), c("--vanilla", "-e", shQuote(code)),
                   stdout = TRUE, env = paste0("R_LIBS=", paste(.libPaths(), collapse = ":")))
    paste(out, collapse = " ")
  }
  expect_identical(load_with(NULL), best)
  expect_identical(load_with("baseline"), "baseline")
  expect_match(load_with("sse9"), "option tagna.build must be one of")
  expect_match(load_with(c("avx2", "baseline")), "must be one of")
  if (best != "avx512")
    expect_match(load_with("avx512"), "asks for the avx512 build, which this processor cannot run")
})
