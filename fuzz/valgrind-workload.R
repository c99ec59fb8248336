# A small workload for valgrind: every native routine on real and awkward
# files, and every error path, each once or twice. Run it as
#   R -d "valgrind --error-exitcode=3 --leak-check=full --errors-for-leak-kinds=definite" \
#     --vanilla -f fuzz/valgrind-workload.R
# (fuzz/valgrind.sh does exactly that). It stops with an error when a routine
# gives a result it should not, so a clean valgrind log with exit status 0
# means both "no memory error" and "the routines still work".
suppressMessages(library(morvane))
ns <- asNamespace("morvane")
# Each routine through its wrapper in R/native.R: morvane_x is native_x.
call <- function(routine, ...) get(sub("^morvane_", "native_", routine), ns)(...)

here <- local({
  a <- grep("^--file=", commandArgs(FALSE), value = TRUE)
  if (length(a)) dirname(normalizePath(sub("^--file=", "", a[[1]]))) else "fuzz"
})
repo <- dirname(here)
data <- file.path(repo, "..", "shared", "data")
real <- c(list.files(file.path(repo, "inst", "extdata"), "\\.dmp$", full.names = TRUE),
  list.files(data, "\\.dmp$", recursive = TRUE, full.names = TRUE))
stopifnot(length(real) >= 2)

tmp <- tempfile("vg")
dir.create(tmp)
put <- function(name, ...) {
  parts <- list(...)
  bytes <- unlist(lapply(parts, function(p) if (is.raw(p)) p else charToRaw(p)))
  path <- file.path(tmp, name)
  writeBin(if (is.null(bytes)) raw() else bytes, path)
  path
}
set.seed(6)
junk <- as.raw(sample(c(9L, 124L, 9L, 10L, 13L, 32L, 43L, 45L, 48:57, 65:70, 97:102, 0xc3L,
  0xa9L, 0x80L, 0xffL), 50000, replace = TRUE))
awkward <- c(
  put("empty.dmp"),
  put("crlf-only.dmp", "\r\n\n\r\r\n"),
  put("no-final-lf.dmp", "1\t|\ta\t|\t\t|\tsynonym\t|\n2\t|\tb\t|\t\t|\tscientific name"),
  put("crs.dmp", "a\r\r\r\n\r\n\n\nb\r", "\n1\t|\t\ra\r\t|\tb\t|\n"),
  put("short-lines.dmp", "\t|\n  \n1\t|\n2\t|\tx\n-2147483649\t|\t\t|\t\t|\t\t|\n"),
  put("utf8.dmp", "7\t|\tE", as.raw(c(0xcc, 0x81)), "coli\t|\t\t|\tsynonym\t|\n",
    "8\t|\tab", as.raw(0xff), "\t|\t\t|\tscientific name\t|\n"),
  # One line longer than the first buffer: the buffer doubles twice.
  put("long-line.dmp", "5\t|\t", strrep("x", 3e6), "\t|\t\t|\tscientific name\t|\n",
    "6\t|\ty\t|\t\t|\tsynonym\t|\n"),
  put("junk.dmp", junk))

for (f in c(real, awkward)) {
  for (types in list(c(1L, 2L, 2L, 2L), c(1L, 0L, 2L, 1L, 2L), integer(), c(-1L, 5L))) {
    cols <- call("morvane_dmp_read", f, types)
    stopifnot(is.list(cols), length(cols) == sum(types > 0))
  }
  for (skip in list(NULL, character(), c("synonym", "authority", ""))) {
    idx <- call("morvane_dmp_names", f, skip)
    stopifnot(length(idx) == 7)
    found <- call("morvane_find_names", idx[[4]], idx[[3]],
      c(NA, "", "bacteria", "ESCHERICHIA COLI", "ab\u00e9", "x", "Bacteria "))
    stopifnot(length(found) == 2)
    s <- call("morvane_block_strings", idx[[4]], c(idx[[3]], NA, idx[[7]]))
    stopifnot(length(s) == length(idx[[3]]) + 1 + length(idx[[7]]))
  }
}

# A names.dmp large enough (over 8 MiB, its pool too) that the column reader
# and the pool strings ask R for room in its vector heap first.
big_names <- sprintf("Genus%06d species%06d with a name long enough to fill the pool", 1:150000,
  150000:1)
big <- file.path(tmp, "big-names.dmp")
writeLines(paste0(1:150000, "\t|\t", big_names, "\t|\t\t|\t",
  c("scientific name", "synonym", "authority"), "\t|"), big)
stopifnot(file.size(big) > 8 * 2^20)
cols <- call("morvane_dmp_read", big, c(1L, 2L, 2L, 2L))
stopifnot(identical(cols[[2]], big_names))
idx <- call("morvane_dmp_names", big, NULL)
stopifnot(length(idx[[4]]) > 8 * 2^20)
s <- call("morvane_block_strings", idx[[4]], idx[[3]])
stopifnot(setequal(s, big_names))
rm(s, idx, cols)

# Distances: the worked example under every method code, and the empty cases.
for (method in list(0L, 1L, 2L, 3L, -1L, NA_integer_)) {
  d <- call("morvane_pairwise", c(3L, 2L, 1L), c(1L, 4L, 3L, 2L), c(3L, 2L, 3L, 3L),
    c(FALSE, TRUE, NA, FALSE), method)
  stopifnot(length(d) == 6)
}
# A larger set, so that the sweeps run past their unrolled blocks: positions
# a permutation, every depth value in range.
n <- 37L
for (method in 0:3) {
  d <- call("morvane_pairwise", sample(0:5, n - 1L, TRUE), sample(n), sample(0:6, n, TRUE),
    sample(c(FALSE, FALSE, TRUE), n, TRUE), method)
  stopifnot(length(d) == n * (n - 1L) / 2)
}
stopifnot(length(call("morvane_pairwise", integer(), integer(), integer(), logical(), 1L)) == 0)
stopifnot(length(call("morvane_pairwise", integer(), 1L, 2L, FALSE, 1L)) == 0)

# Error paths. Every one must raise an error and leave no file open.
fds <- function() length(list.files("/proc/self/fd"))
fds_before <- fds()
nul_mid_read <- put("nul.dmp", "1\t|\ta\t|\t\t|\tsynonym\t|\n2\t|\tb\t|\t\t|\tsynonym\t|\n",
  "3\t|\tc", as.raw(0), "d\t|\t\t|\tsynonym\t|\n")
expect_error <- function(expr) {
  ok <- tryCatch({
    force(expr)
    FALSE
  }, error = function(e) TRUE)
  if (!ok) stop("no error from ", deparse1(substitute(expr)))
}
for (routine in c("morvane_dmp_read", "morvane_dmp_names")) {
  second <- if (routine == "morvane_dmp_read") c(1L, 2L) else NULL
  expect_error(call(routine, file.path(tmp, "missing.dmp"), second))
  expect_error(call(routine, tmp, second))  # a directory
  expect_error(call(routine, "/proc/self/mem", second))  # fails to read
}
expect_error(call("morvane_dmp_read", nul_mid_read, c(1L, 2L)))
expect_error(call("morvane_dmp_names", real[[1]], 1L))  # classes of the wrong type
expect_error(call("morvane_dmp_names", real[[1]], list("synonym")))
stopifnot(fds() == fds_before)

unlink(tmp, recursive = TRUE)
invisible(gc())
cat("valgrind workload done\n")
