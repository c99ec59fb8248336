# What does writing a whole taxdump as NCBI dump files cost, against reading
# the same folder with read_taxdump()?
#
# The dump is the full-scale one of write_full_taxdump() (bench/lib/build.R):
# 2.6 million nodes, 3.9 million names, 80,000 merged and 500,000 deleted
# tax ids. Contenders, each in a fresh R process, alternating, five rounds
# (two in small mode), medians of the times and of each round's ratio:
#   write_taxdump(x, dir)   the four files written, the taxdump read in the
#                           child before the timing
#   read_taxdump(folder)    the folder read
#   write subset            write_taxdump(x, dir, tax_ids =) of 10,000
#                           random taxa, with their ancestors
# With MORVANE_BENCH_BEFORE set to a library that holds another build of
# morvane, write_taxdump(x, dir) with it too, in the same rounds, and the
# four files it writes checked to be byte for byte those of this build.
# Target: write_taxdump() <= 1x read_taxdump(folder). Every answer is
# checked once: the dump written reads back with the same nodes, names,
# merged and deleted tax ids.
#
# Run: Rscript bench/write.R   (MORVANE_BENCH_SMALL=1 for a quick run)

# The shared bench code, in bench/lib/ beside this script.
source(file.path(dirname(sub("^--file=", "", grep("^--file=", c(commandArgs(FALSE), "--file=bench/."), value = TRUE)[1])), "lib", "common.R"), chdir = TRUE)
suppressPackageStartupMessages(library(morvane))

small <- bench_small()
dir <- tempfile("morvane-bench-write-")
dir.create(dir)
src <- file.path(dir, "src")
built <- write_full_taxdump(src)
out <- file.path(dir, "out")

# Every answer: the files written hold what the source holds.
x <- read_taxdump(src)
write_taxdump(x, out)
y <- read_taxdump(out)
same_index <- function(a, b) {
  ea <- morvane:::index_open(a)
  eb <- morvane:::index_open(b)
  identical(ea$tax_id, eb$tax_id) && identical(ea$scientific, eb$scientific) &&
    identical(ea$pool, eb$pool) && identical(ea$na_tax_id, eb$na_tax_id)
}
stopifnot(identical(x$taxonomy$tax_id, y$taxonomy$tax_id),
  identical(x$taxonomy$parent, y$taxonomy$parent), identical(x$taxonomy$rank, y$taxonomy$rank),
  same_index(x, y), identical(x$merged, y$merged), identical(x$deleted, y$deleted))
set.seed(3)
subset_ids <- sample(x$taxonomy$tax_id, if (small) 200L else 10000L)
rm(x, y)

# The writer of the library of MORVANE_BENCH_BEFORE writes the same bytes.
before <- Sys.getenv("MORVANE_BENCH_BEFORE")
dump_files <- c("nodes.dmp", "names.dmp", "merged.dmp", "delnodes.dmp")
if (nzchar(before)) {
  out_before <- file.path(dir, "out-before")
  bench_in_lib(function() bench_fresh(function(a) write_taxdump(read_taxdump(a$src), a$out),
    list(src = src, out = out_before), dir = dir), before)()
  stopifnot(identical(unname(tools::md5sum(file.path(out, dump_files))),
    unname(tools::md5sum(file.path(out_before, dump_files)))))
  unlink(out_before, recursive = TRUE)
}
unlink(out, recursive = TRUE)

setup <- function(args) list(x = read_taxdump(args$src), out = args$out, ids = args$ids)
contenders <- list(
  write_taxdump = function() {
    unlink(out, recursive = TRUE)
    bench_fresh(function(a) write_taxdump(a$x, a$out), list(src = src, out = out),
      setup = setup, dir = dir)[["seconds"]]
  },
  read_taxdump = function() {
    bench_fresh(function(a) read_taxdump(a$path), list(path = src), dir = dir)[["seconds"]]
  },
  write_subset = function() {
    unlink(out, recursive = TRUE)
    bench_fresh(function(a) write_taxdump(a$x, a$out, tax_ids = a$ids),
      list(src = src, out = out, ids = subset_ids), setup = setup, dir = dir)[["seconds"]]
  })
contenders <- bench_before(contenders, "write_taxdump", before)
names(contenders)[names(contenders) == "write_taxdump_before"] <- "write_before"

rounds <- if (small) 2L else 5L
times <- do.call(cbind, bench_rounds(contenders, rounds))
med <- apply(times, 2, stats::median)
ratio <- function(a, b) stats::median(times[, a] / times[, b])
labels <- c(write_taxdump = "write_taxdump(x, dir)", read_taxdump = "read_taxdump(folder)",
  write_subset = paste0("write_taxdump(tax_ids = ", length(subset_ids), " taxa)"),
  write_before = "write_taxdump(x, dir), before")
cat("\nFresh process each, median of", rounds, "rounds:\n")
cat(sprintf("  %-34s %7.3f s\n", labels[names(med)], med), sep = "")
cat(sprintf("\nwrite_taxdump() / read_taxdump(folder): %.2fx (target <= 1)\n",
  ratio("write_taxdump", "read_taxdump")))
cat(sprintf("write_taxdump(tax_ids =) / read_taxdump(folder): %.2fx\n",
  ratio("write_subset", "read_taxdump")))
if (nzchar(before)) {
  cat(sprintf("before: write_taxdump() / read_taxdump(folder): %.2fx; now / before: %.2fx\n",
    ratio("write_before", "read_taxdump"), ratio("write_taxdump", "write_before")))
}
unlink(dir, recursive = TRUE)
