# Accuracy and speed of regdiag's quad_ratio_cdf: runs the measurement the
# package ships (inst/accuracy/quad-ratio-cdf.R) with the package installed in
# build/rlib, or wherever R finds it.
#   Rscript bench/quad-ratio-cdf.R [sets]
args <- commandArgs(trailingOnly = TRUE)
sets <- if (length(args) >= 1) as.integer(args[1]) else 200L
script <- sub("^--file=", "", grep("^--file=", commandArgs(FALSE), value = TRUE)[1])
.libPaths(c(file.path(dirname(dirname(normalizePath(script))), "build", "rlib"), .libPaths()))
source(system.file("accuracy", "quad-ratio-cdf.R", package = "regdiag", mustWork = TRUE))
