# Installs from CRAN what morvane needs and this R does not have yet:
#   Rscript tools/deps.R          the packages it imports
#   Rscript tools/deps.R tests    those and the packages its tests use
# Run from the repository root. Packages found in any library are left
# alone; the rest go to the first library R may write to, or to the user's
# library, made if need be. Every other package the tests can use (ape,
# data.table, ...) is optional: the tests that need one skip without it.
fields <- read.dcf("DESCRIPTION", fields = "Imports")[1, ]
want <- sub("[ (].*", "", trimws(strsplit(fields, ",")[[1]]))
if ("tests" %in% commandArgs(TRUE)) want <- c(want, "testthat", "withr")
base <- rownames(installed.packages(priority = "base"))
want <- setdiff(want, base)
have <- vapply(want, requireNamespace, NA, quietly = TRUE)
missing <- want[!have]
if (!length(missing)) {
  cat("All of", paste(want, collapse = ", "), "are installed.\n")
  quit(status = 0)
}
lib <- .libPaths()[1L]
if (file.access(lib, 2L) != 0L) {
  lib <- Sys.getenv("R_LIBS_USER")
  dir.create(lib, recursive = TRUE, showWarnings = FALSE)
  .libPaths(c(lib, .libPaths()))
}
if (identical(unname(getOption("repos")["CRAN"]), "@CRAN@")) {
  utils::chooseCRANmirror(graphics = FALSE, ind = 1L)
}
# The package fs (under testthat) builds the libuv it ships with, with
# cmake, when the system has none (Debian's libuv1-dev), so that no system
# library is needed where cmake is; with neither, say what to install
# rather than fail deep inside fs's build.
if ("testthat" %in% missing && !requireNamespace("fs", quietly = TRUE) &&
    !nzchar(Sys.getenv("USE_BUNDLED_LIBUV"))) {
  has_libuv <- nzchar(Sys.which("pkg-config")) &&
    system2("pkg-config", c("--exists", "libuv"), stdout = FALSE, stderr = FALSE) == 0L
  if (!has_libuv) {
    if (!nzchar(Sys.which("cmake"))) {
      stop("testthat needs the package fs, which needs the libuv library: install it ",
        "(Debian, Ubuntu: apt-get install libuv1-dev; Fedora: dnf install libuv-devel; ",
        "macOS: brew install libuv), or cmake to build the copy fs ships with, ",
        "then run this again.", call. = FALSE)
    }
    Sys.setenv(USE_BUNDLED_LIBUV = "1")
  }
}
cat("Installing", paste(missing, collapse = ", "), "into", lib, "\n")
utils::install.packages(missing, lib = lib, Ncpus = max(1L, parallel::detectCores() %/% 2L))
left <- missing[!vapply(missing, requireNamespace, NA, quietly = TRUE)]
if (length(left)) {
  stop("could not install: ", paste(left, collapse = ", "), call. = FALSE)
}
