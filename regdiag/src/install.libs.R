# Kept once per package (src/install.libs.R), identical to
# common/rpackage/install.libs.R; a test compares the copies. Installs
# the module's three builds as libs/<build>/<module>.so, the same file name in
# each since R finds the entry point R_init_<module> by it, and the processor
# check as libs/cpu_check.so.
libs <- file.path(R_PACKAGE_DIR, paste0("libs", R_ARCH))
files <- c(file.path(c("baseline", "avx2", "avx512"), paste0(R_PACKAGE_NAME, SHLIB_EXT)),
           paste0("cpu_check", SHLIB_EXT))
for (dir in unique(file.path(libs, dirname(files))))
  dir.create(dir, recursive = TRUE, showWarnings = FALSE)
if (!all(file.copy(files, file.path(libs, files), overwrite = TRUE)))
  stop("could not install the shared objects into ", libs)
