# compare-pan-builds.R LIBRARY REFERENCE_LIBRARY: pan's results from each
# build of regdiag installed in LIBRARY equal, bit for bit, those of the same
# build in REFERENCE_LIBRARY (built by another compiler) on random cases.
args <- commandArgs(TRUE)
set.seed(20261208)
cases <- replicate(300, {
  m <- sample(c(1:12, 40L), 1)
  w <- sort(stats::runif(m, -2, 4), decreasing = stats::runif(1) < 0.3)
  list(v = c(stats::runif(1, -1, 3), w), m = m, t = if (stats::runif(1) < 0.5) 0 else stats::rnorm(1),
       n = sample(1:70, 1))
}, simplify = FALSE)
pan_in <- function(lib, build) {
  dll <- dyn.load(file.path(lib, "regdiag", "libs", build, "regdiag.so"))
  on.exit(dyn.unload(dll[["path"]]))
  sym <- getNativeSymbolInfo("pan", dll)
  vapply(cases, function(c) .Fortran(sym, c$v, c$m, c$t, as.integer(c$n), 0)[[5L]], 0)
}
# Which builds this processor runs, as the package asks it.
check <- dyn.load(file.path(args[2], "regdiag", "libs", paste0("cpu_check", .Platform$dynlib.ext)))
runs_build <- getNativeSymbolInfo("cpu_runs_build", check)
for (build in c("baseline", "avx2", "avx512")) {
  if (!isTRUE(.Call(runs_build, build))) {
    cat("note: this processor cannot run the", build, "build; its bits are not compared\n")
    next
  }
  same <- identical(writeBin(pan_in(args[1], build), raw()), writeBin(pan_in(args[2], build), raw()))
  cat(sprintf("pan, %s build: the two compilers' modules %s on %d cases\n", build,
              if (same) "agree bit for bit" else "DIFFER", length(cases)))
  if (!same) quit(status = 1)
}
