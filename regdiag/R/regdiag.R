# regdiag: Pan's procedure from R, through the .Fortran table of the best build
# of the module that this processor runs.

# The loaded build and its routine, filled in when the package is loaded.
.regdiag <- new.env(parent = emptyenv())

.onLoad <- function(libname, pkgname) {
  loaded <- .load_build(libname, pkgname)
  .regdiag$dll <- loaded$dll
  .regdiag$build <- loaded$build
  .regdiag$pan <- getNativeSymbolInfo("pan", loaded$dll)
}

.onUnload <- function(libpath) {
  if (!is.null(.regdiag$dll)) dyn.unload(.regdiag$dll[["path"]])
}

regdiag_build <- function() .regdiag$build

# The one double that .Fortran("pan", c(x, weights), length(weights), t, nodes, 0)
# gives with the loaded build: P(sum((weights - x) z^2) < t) for standard normal
# z by Pan's procedure with `nodes` nodes per interval. x and t are double
# scalars, weights a double vector (sorted, finite), nodes an integer scalar.
# Only the storage types are checked: pan reads its arguments as they are.
pan_call <- function(x, weights, t, nodes) {
  if (!is.double(x) || length(x) != 1L || !is.double(weights) || !is.double(t) || length(t) != 1L ||
      !is.integer(nodes) || length(nodes) != 1L)
    stop("pan_call: x and t must be double scalars, weights a double vector, nodes an integer scalar",
         call. = FALSE)
  .Fortran(.regdiag$pan, c(x, weights), length(weights), t, nodes, 0)[[5L]]
}
