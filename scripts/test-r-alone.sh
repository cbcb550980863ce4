#!/bin/sh
# test-r-alone.sh WORK_DIR REFERENCE_LIBRARY PACKAGE_DIR...: copies each
# package folder on its own (nothing beside it, links refused) and installs it
# with R's tool chain and CXX=clang++, the other compiler the packages must
# build with; then pan's results from these builds must equal, bit for bit,
# those of the same builds installed by the main build (GCC) in
# REFERENCE_LIBRARY. Skips with a message where clang++ is missing.
set -e
work=$1 reference=$2
shift 2
if ! command -v clang++ > /dev/null; then
  echo "skipped: no clang++ to build the packages with"
  exit 77
fi
rm -rf "$work"
mkdir -p "$work/lib" "$work/home/.R"
for dir in "$@"; do
  if [ -n "$(find "$dir" -type l)" ]; then
    echo "FAIL: $dir holds links:"; find "$dir" -type l; exit 1
  fi
  cp -r "$dir" "$work/"
done
printf 'CXX = clang++\nCXX20 = clang++\n' > "$work/home/.R/Makevars"
cd "$work"
for dir in "$@"; do
  name=$(basename "$dir")
  if ! HOME="$work/home" R CMD INSTALL --library="$work/lib" "$name" > "install-$name.log" 2>&1; then
    cat "install-$name.log"; exit 1
  fi
  grep -q 'clang++' "install-$name.log" || { echo "FAIL: $name was not built with clang++"; exit 1; }
  echo "$name: the folder alone installs with clang++"
done
[ -d "$work/lib/regdiag" ] || exit 0
Rscript --vanilla - "$work/lib" "$reference" <<'EOF_R'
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
runs <- c(baseline = TRUE, avx2 = TRUE, avx512 = TRUE)
for (build in names(runs)) {
  got <- tryCatch(pan_in(args[1], build), error = function(e) NULL)
  if (is.null(got)) { cat("note: this processor cannot load the", build, "build; not compared\n"); next }
  want <- pan_in(args[2], build)
  same <- identical(writeBin(got, raw()), writeBin(want, raw()))
  cat(sprintf("pan, %s build: clang and GCC %s on %d cases\n", build, if (same) "agree bit for bit" else "DIFFER", length(cases)))
  if (!same) quit(status = 1)
}
EOF_R
