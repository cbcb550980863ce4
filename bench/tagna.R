# Times the tagna routines against R's own is.na().
#   Rscript bench/tagna.R [R library holding tagna] [build]
# By default: the package as the build installed it in build/rlib of this
# checkout, and the best build this processor runs.
args <- commandArgs(trailingOnly = TRUE)
script <- sub("^--file=", "", grep("^--file=", commandArgs(FALSE), value = TRUE)[1])
root <- dirname(dirname(normalizePath(script)))
lib <- if (length(args) >= 1 && nzchar(args[1])) args[1] else file.path(root, "build", "rlib")
.libPaths(c(lib, .libPaths()))
if (length(args) >= 2) options(tagna.build = args[2])
library(tagna)
variant <- tagna_build()

tag <- tagna:::.tagna[["_tag"]]
has_tag <- tagna:::.tagna[["_has_tag"]]
get_tag <- tagna:::.tagna[["_get_tag"]]

# Best of a few runs, in milliseconds.
best_ms <- function(f, runs = 5) {
  times <- vapply(seq_len(runs), function(i) {
    gc()
    system.time(f())[["elapsed"]]
  }, 0)
  1000 * min(times)
}

set.seed(1)
reasons <- c("r", "d", "-n", "dk", "-xy", "refused")
strings <- sample(reasons, 1e6, replace = TRUE)
n <- 1e7
x <- rnorm(n)
half <- sample(n, n / 2)
x[half] <- .Call(tag, sample(reasons, length(half), replace = TRUE))

t_tag <- best_ms(function() .Call(tag, strings))
t_isna <- best_ms(function() is.na(x))
t_any <- best_ms(function() .Call(has_tag, x, NULL))
t_one <- best_ms(function() .Call(has_tag, x, "d"))
t_get <- best_ms(function() .Call(get_tag, x), runs = 3)

cat(sprintf("tagna, %s build, best of several runs\n", variant))
cat(sprintf("  %-44s %9.1f ms\n", "_tag, 10^6 strings", t_tag))
cat(sprintf("  %-44s %9.1f ms\n", "is.na, 10^7 doubles (half tagged NAs)", t_isna))
cat(sprintf("  %-44s %9.1f ms  (%.2f x is.na)\n", "_has_tag, tag NULL, same vector", t_any, t_any / t_isna))
cat(sprintf("  %-44s %9.1f ms  (%.2f x is.na)\n", "_has_tag, tag \"d\", same vector", t_one, t_one / t_isna))
cat(sprintf("  %-44s %9.1f ms\n", "_get_tag, same vector", t_get))
