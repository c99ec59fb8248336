# Is the first call of find_taxa() as fast as the routines under it?
#
# In a fresh R process, find_taxa() of 1,000,000 names (drawn from the
# full-scale names.dmp of write_full_taxdump() in bench/lib/build.R, a tenth
# changed to find nothing; tens of millions of result rows, as names such as
# "environmental samples" match thousands of taxa) against the first calls of its two routines in another
# fresh process: the lookup (native_find_names()) and the strings of the
# result (native_block_strings()), with the R work between them untimed. The
# name index comes from a store, loaded before the timing, and so do the
# queries. Also find_taxa()'s second call, and the collector's time in each.
# Five rounds, alternating, medians. Target: first call <= 1.2x routines.
#
# Run: Rscript bench/first-calls.R   (MORVANE_BENCH_SMALL=1 for a quick run)

# The shared bench code, in bench/lib/ beside this script.
source(file.path(dirname(sub("^--file=", "", grep("^--file=", c(commandArgs(FALSE), "--file=bench/."), value = TRUE)[1])), "lib", "common.R"), chdir = TRUE)
suppressPackageStartupMessages(library(morvane))

small <- bench_small()
d <- bench_taxdump_dir("first", store = TRUE)
dir <- d$dir
src <- d$src
store <- d$store
m <- if (small) 20000L else 1000000L
q <- bench_name_queries(src, m)
queries <- file.path(dir, "q.rds")
saveRDS(q, queries)

# The offsets of the result's rows in the name pool, from the lookup's first
# and last hit of each query, as find_taxa() makes them: a query that finds
# nothing keeps one row, whose name is missing.
row_offsets <- function(e, found) {
  n <- length(e$offset) + length(e$na_offset)
  count <- found[[2]] - found[[1]] + 1L
  from <- found[[1]]
  from[is.na(from)] <- n + 1L
  count[is.na(count)] <- 1L
  c(e$offset, e$na_offset, NA_integer_)[sequence(count, from = from)]
}
e <- morvane:::index_open(open_taxdump(store))
rows <- length(row_offsets(e, morvane:::native_find_names(e$pool, e$offset, q)))
rm(e, q)
invisible(gc())

# Each contender in a fresh process (bench_fresh()), with the store open,
# its name index loaded and the queries read before the timings, then a
# full collection; none between the timed steps, whose values go as soon
# as they are made, as a script's would that did not keep them.
loaded <- function(args) {
  x <- open_taxdump(args$store)
  invisible(taxon_id(x, "a"))
  a <- list(x = x, e = morvane:::index_open(x), q = readRDS(args$queries),
    row_offsets = args$row_offsets)
  invisible(gc())
  a
}
args <- list(store = store, queries = queries, row_offsets = row_offsets)
contenders <- list(
  find_taxa = function() {
    bench_fresh(list(
      first = function(a) {
        f <- find_taxa(a$x, a$q)
        NULL
      },
      second = function(a) {
        f <- find_taxa(a$x, a$q)
        NULL
      }), args, loaded, gc_first = FALSE, dir = dir)
  },
  routines = function() {
    bench_fresh(list(
      find = function(a) {
        a$found <- morvane:::native_find_names(a$e$pool, a$e$offset, a$q)
        NULL
      },
      # The rows of the result (this step's time is not used), then a
      # collection before the strings.
      rows = function(a) {
        a$offs <- a$row_offsets(a$e, a$found)
        rm("found", envir = a)
        invisible(gc())
        NULL
      },
      strings = function(a) {
        s <- morvane:::native_block_strings(a$e$pool, a$offs)
        NULL
      }), args, loaded, gc_first = FALSE, dir = dir)
  }
)
# Seconds of each step, and of the collector in it, as one named vector.
figures <- function(times) {
  c(stats::setNames(times[, "seconds"], rownames(times)),
    stats::setNames(times[, "gc_seconds"], paste0(rownames(times), "_gc")))
}

rounds <- if (small) 2L else 5L
times <- list()
for (r in seq_len(rounds)) {
  for (k in names(contenders)) times[[k]] <- rbind(times[[k]], figures(contenders[[k]]()))
}
med <- lapply(times, function(x) apply(x, 2, stats::median))
f <- med$find_taxa
r <- med$routines
base <- r[["find"]] + r[["strings"]]
cat(sprintf("\n%s queries, %s result rows; fresh process each, median of %d rounds (seconds):\n",
  format(m, big.mark = ","), format(rows, big.mark = ","), rounds))
cat(sprintf("  %-36s %7.3f  (collector %.3f)  %.2fx routines\n", "find_taxa(), first call",
  f[["first"]], f[["first_gc"]], f[["first"]] / base))
cat(sprintf("  %-36s %7.3f  (collector %.3f)  %.2fx routines\n", "find_taxa(), second call",
  f[["second"]], f[["second_gc"]], f[["second"]] / base))
cat(sprintf("  %-36s %7.3f  (collector %.3f)\n", "routines, first calls", base,
  r[["find_gc"]] + r[["strings_gc"]]))
cat(sprintf("  %-36s %7.3f\n  %-36s %7.3f\n", "  native_find_names()", r[["find"]],
  "  native_block_strings()", r[["strings"]]))
cat(sprintf("\nfind_taxa() first call / routines: %.2fx (target <= 1.2)\n", f[["first"]] / base))
unlink(dir, recursive = TRUE)
