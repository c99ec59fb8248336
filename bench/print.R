# What does print() of a taxdump just opened from its store cost, now that
# it prints from the counts of the store's manifest, against the same
# print() of a store whose manifest predates the counts (which loads the
# taxonomy to count its nodes; every print() of a store loaded the name
# index too before)?
#
# The dump is the full-scale one of write_full_taxdump() (bench/lib/build.R):
# 2.6 million nodes, 3.94 million names. Each contender runs in a fresh R
# process with the package attached, alternating, five rounds, medians:
#   open        open_taxdump() alone: the floor
#   print       print() right after it (its output captured)
# on the store as save_taxdump() writes it, and on a copy whose manifest
# lacks its count and release lines (sealed again), as a store of an
# earlier morvane is. Both print the same lines, checked here.
# With MORVANE_BENCH_BEFORE_LIB naming a library that holds an earlier
# morvane, the store is also printed by that version, in its own process.
# Target: print() of a store <= 10 ms.
#
# Run: Rscript bench/print.R   (MORVANE_BENCH_SMALL=1 for a quick run)

# The shared bench code, in bench/lib/ beside this script.
source(file.path(dirname(sub("^--file=", "", grep("^--file=", c(commandArgs(FALSE), "--file=bench/."), value = TRUE)[1])), "lib", "common.R"), chdir = TRUE)
suppressPackageStartupMessages(library(morvane))

small <- bench_small()
d <- bench_taxdump_dir("print", store = TRUE)
dir <- d$dir
store <- d$store
built <- d$built

# The store as an earlier morvane wrote it: no count or release lines, the
# manifest sealed again.
old <- file.path(dir, "store-old")
dir.create(old)
invisible(file.copy(list.files(store, full.names = TRUE), old))
lines <- readLines(file.path(old, "manifest"))
body <- lines[-length(lines)]
body <- body[!grepl("^(count|release) ", body)]
text <- charToRaw(paste0(paste(body, collapse = "\n"), "\n"))
writeBin(c(text, charToRaw(paste0("seal ", digest::digest(text, algo = "xxhash64",
  serialize = FALSE), "\n"))), file.path(old, "manifest"))

# The lines of print() after the first two (which name the store) and
# without the release, which the old store does not keep.
printed <- function(path) {
  shown <- utils::capture.output(print(open_taxdump(path)))
  shown[grepl("^  (nodes|names|merged|deleted):", shown)]
}
same <- identical(printed(store), printed(old))
if (!same) stop("print() of the store and of its old copy differ")

steps <- list(
  open = function(a) a$x <- open_taxdump(a$path),
  print = function(a) utils::capture.output(print(a$x)))
fresh <- function(path) {
  bench_fresh(steps, list(path = path), gc_first = FALSE, dir = dir)[, "seconds"]
}
before_lib <- Sys.getenv("MORVANE_BENCH_BEFORE_LIB")
contenders <- list(new = function() fresh(store), old = function() fresh(old))
if (nzchar(before_lib)) {
  contenders$before <- function() {
    paths <- Sys.getenv("R_LIBS")
    on.exit(Sys.setenv(R_LIBS = paths))
    Sys.setenv(R_LIBS = paste(c(before_lib, .libPaths()), collapse = ":"))
    fresh(store)
  }
}

rounds <- if (small) 2L else 5L
times <- list()
for (r in seq_len(rounds)) {
  for (k in names(contenders)) times[[k]] <- rbind(times[[k]], contenders[[k]]())
}
med <- lapply(times, function(m) apply(m, 2, stats::median))

cat(sprintf("dump: %s nodes, %s names\n", format(built$nodes, big.mark = ","),
  format(built$names, big.mark = ",")))
cat("\nFresh process each, median of", rounds, "rounds (seconds):\n")
row <- function(name, t, base = NA, what = "") {
  cat(sprintf("  %-52s %7.4f%s\n", name, t,
    if (is.na(base)) "" else sprintf("  %7.1fx %s", t / base, what)))
}
row("open_taxdump()", med$new[["open"]])
row("print() after it, counts from the manifest", med$new[["print"]])
row("print() of a store without counts (loads the taxonomy)", med$old[["print"]],
  med$new[["print"]], "print() from the manifest")
row("open_taxdump() and print(), from the manifest", sum(med$new), med$new[["open"]],
  "open_taxdump() alone")
row("open_taxdump() and print(), without counts", sum(med$old), med$new[["open"]],
  "open_taxdump() alone")
if (!is.null(med$before)) {
  row("print(), the earlier morvane of MORVANE_BENCH_BEFORE_LIB", med$before[["print"]],
    med$new[["print"]], "print() from the manifest")
}
cat(sprintf("\nSame lines printed: %s. Target: print() %.4f s (<= 0.01).\n", same,
  med$new[["print"]]))
unlink(dir, recursive = TRUE)
