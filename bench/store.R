# What does a taxdump store (save_taxdump(), open_taxdump()) cost, against
# reading the dump again with read_taxdump() or readRDS() of the object?
#
# The dump is the full-scale one of write_full_taxdump() (bench/lib/build.R):
# 2.6 million nodes, 3.94 million names. Each contender runs in a fresh R
# process with the package attached (R's start-up and library(morvane) are
# not counted), alternating, five rounds, medians:
#   first answer   open the taxdump, taxon_id() of one name, then its
#                  taxon_lineage(as_names = TRUE): from the store, from the
#                  folder (read_taxdump()), from readRDS() of the object
#   bulk           find_taxa() of 1,000,000 names and taxon_lineage() of
#                  100,000 tax ids, the first calls on a store just opened
#                  and on a taxdump just read (the calls alone)
#   save           read_taxdump() of the folder, then save_taxdump() of it
#   worker         the first answer on a PSOCK worker (the worker's own time)
#   whole process  `Rscript -e` of library(morvane) and the first answer from
#                  the store, timed from outside, against `Rscript -e NULL`;
#                  with the first answer's own time in that process and the
#                  process's peak memory (VmHWM)
# Targets: first answer from the store <= 0.5 s and <= 0.2x read_taxdump();
# bulk <= 1.1x; save <= 1.0x read_taxdump(); worker <= 0.5 s; the whole
# process <= 2x `Rscript -e NULL`, the first answer in it <= 50 ms, its peak
# memory <= 110 MiB.
#
# Run: Rscript bench/store.R   (MORVANE_BENCH_SMALL=1 for a quick run)

# The shared bench code, in bench/lib/ beside this script.
source(file.path(dirname(sub("^--file=", "", grep("^--file=", c(commandArgs(FALSE), "--file=bench/."), value = TRUE)[1])), "lib", "common.R"), chdir = TRUE)
suppressPackageStartupMessages(library(morvane))

small <- bench_small()
d <- bench_taxdump_dir("store")
dir <- d$dir
src <- d$src
built <- d$built
store <- d$store
rds <- file.path(dir, "taxdump.rds")
x <- read_taxdump(src)
saveRDS(x, rds)
save_taxdump(x, store)

# The queries: names of the dump (a tenth of them changed so that they find
# nothing) and tax ids of its nodes, drawn once for every contender.
m <- if (small) 20000L else 1000000L
q <- bench_name_queries(src, m)
ids <- sample(taxon_descendants(x, 1L), if (small) 2000L else 100000L, replace = TRUE)
one <- taxon_names(x, ids[1])
queries <- file.path(dir, "queries.rds")
saveRDS(list(q = q, ids = ids, one = one), queries)
rm(x)
invisible(gc())

mb <- function(bytes) sprintf("%.0f MB", bytes / 1e6)
tables <- sum(file.size(list.files(src, full.names = TRUE)))
kept <- sum(file.size(list.files(store, full.names = TRUE)))
one <- one
cat(sprintf("dump: %s nodes, %s names; tables %s, store %s (%.2fx), RDS %s\n",
  format(built$nodes, big.mark = ","), format(built$names, big.mark = ","), mb(tables),
  mb(kept), kept / tables, mb(file.size(rds))))

# Each contender is timed in a fresh R process (bench_fresh()) that meets
# R's heap as a script's first calls do: a full collection once the package
# is attached and its data read, none between the timed steps. The queries
# are read only for the bulk calls: a million strings alive make every
# collection slower.
settled <- function(a) {
  invisible(gc())
  a
}
with_queries <- function(a) {
  a <- c(a, readRDS(a$queries))
  invisible(gc())
  a
}
fresh <- function(f, args, setup = settled) {
  bench_fresh(f, args, setup = setup, gc_first = FALSE, dir = dir)
}

# The first answer: open, the tax id of one name, its lineage with names.
first_answer <- function(a) {
  x <- a$open(a$path)
  taxon_lineage(x, taxon_id(x, a$one), as_names = TRUE)
}
# The first bulk calls after opening, each timed alone.
bulk <- list(
  open = function(a) a$x <- a$open(a$path),
  find = function(a) find_taxa(a$x, a$q),
  lineage = function(a) taxon_lineage(a$x, a$ids, as_names = FALSE))

contenders <- list(
  store_first = function() {
    fresh(first_answer, list(open = open_taxdump, path = store, one = one))[["seconds"]]
  },
  folder_first = function() {
    fresh(first_answer, list(open = read_taxdump, path = src, one = one))[["seconds"]]
  },
  rds_first = function() {
    fresh(first_answer, list(open = readRDS, path = rds, one = one))[["seconds"]]
  },
  store_bulk = function() {
    fresh(bulk, list(open = open_taxdump, path = store, queries = queries), with_queries)[
      c("find", "lineage"), "seconds"]
  },
  folder_bulk = function() {
    fresh(bulk, list(open = read_taxdump, path = src, queries = queries), with_queries)[
      c("find", "lineage"), "seconds"]
  },
  save = function() {
    out <- file.path(dir, "store-again")
    t <- fresh(list(
      read = function(a) a$x <- read_taxdump(a$src),
      save = function(a) save_taxdump(a$x, a$out, overwrite = TRUE)),
      list(src = src, out = out))[, "seconds"]
    unlink(out, recursive = TRUE)
    t
  },
  # The whole process from outside, and R's bare start beside it.
  process = function() {
    bare <- bench_process("NULL")
    got <- bench_process(paste0("library(morvane); t <- proc.time()[[3]]; ",
      "x <- open_taxdump(Sys.getenv('BENCH_STORE')); ",
      "v <- taxon_lineage(x, taxon_id(x, Sys.getenv('BENCH_ONE')), as_names = TRUE); ",
      "cat(proc.time()[[3]] - t, '\\n')"))
    c(bare = bare$seconds, whole = got$seconds, inside = as.numeric(got$out),
      peak_mib = got$peak_kib / 1024, bare_peak_mib = bare$peak_kib / 1024)
  },
  # A worker of its own each round, timed there from the open to the answer.
  worker_first = function() {
    cl <- bench_cluster(1L)
    on.exit(parallel::stopCluster(cl))
    bench_workers(cl, first_answer, list(open = open_taxdump, path = store, one = one))[
      1L, "seconds"]
  }
)

# `Rscript -e code`, timed from outside, with what it printed and its peak
# memory (the largest resident size, read by GNU time's reader of
# /proc/<pid>/status at its end: here the child prints it itself).
bench_process <- function(code) {
  peak <- "cat(sub('[^0-9]*([0-9]+).*', '\\\\1', grep('^VmHWM', readLines('/proc/self/status'), value = TRUE)), '\\n', file = stderr())"
  wrapped <- paste0(code, "; ", peak)
  t0 <- proc.time()[[3]]
  out <- system2(file.path(R.home("bin"), "Rscript"), c("-e", shQuote(wrapped)),
    stdout = TRUE, stderr = TRUE, env = c(paste0("BENCH_STORE=", shQuote(store)),
      paste0("BENCH_ONE=", shQuote(one))))
  seconds <- proc.time()[[3]] - t0
  list(seconds = seconds, out = if (length(out) > 1L) out[1L], peak_kib = as.numeric(out[length(out)]))
}

rounds <- if (small) 2L else 5L
times <- list()
for (r in seq_len(rounds)) {
  for (k in names(contenders)) times[[k]] <- rbind(times[[k]], contenders[[k]]())
}
med <- lapply(times, function(m) apply(m, 2, stats::median))
cat("\nFresh process each, median of", rounds, "rounds (seconds):\n")
row <- function(name, t, base = NA, what = "") {
  cat(sprintf("  %-44s %7.3f%s\n", name, t,
    if (is.na(base)) "" else sprintf("  %5.2fx %s", t / base, what)))
}
folder <- med$folder_first[[1]]
row("first answer, open_taxdump()", med$store_first[[1]], folder, "read_taxdump()")
row("first answer, read_taxdump(folder)", folder)
row("first answer, readRDS()", med$rds_first[[1]], folder, "read_taxdump()")
row("first answer on a PSOCK worker, open_taxdump()", med$worker_first[[1]], folder,
  "read_taxdump()")
pr <- med$process
row("whole process, Rscript: library() and first answer", pr[["whole"]], pr[["bare"]],
  "Rscript -e NULL")
row("whole process, Rscript -e NULL", pr[["bare"]])
row("first answer in that process", pr[["inside"]])
cat(sprintf("  %-44s %7.0f MiB (Rscript -e NULL: %.0f MiB)\n", "peak memory of that process",
  pr[["peak_mib"]], pr[["bare_peak_mib"]]))
sb <- med$store_bulk
fb <- med$folder_bulk
row("find_taxa(1e6) after open_taxdump()", sb[["find"]], fb[["find"]], "after read_taxdump()")
row("find_taxa(1e6) after read_taxdump()", fb[["find"]])
row("taxon_lineage(1e5) after open_taxdump()", sb[["lineage"]], fb[["lineage"]],
  "after read_taxdump()")
row("taxon_lineage(1e5) after read_taxdump()", fb[["lineage"]])
row("both after open_taxdump()", sb[["find"]] + sb[["lineage"]], fb[["find"]] + fb[["lineage"]],
  "after read_taxdump()")
# The two bulk contenders run one after the other in each round, so the
# ratio of each round's pair is taken before the median: this machine's
# speed drifts from one minute to the next by more than the bound allows.
paired <- stats::median(rowSums(times$store_bulk) / rowSums(times$folder_bulk))
cat(sprintf("  %-44s          %5.2fx %s\n", "both, median of each round's ratio", paired,
  "after read_taxdump()"))
row("save_taxdump()", med$save[["save"]], med$save[["read"]], "read_taxdump() in that process")
row("read_taxdump(folder) before it", med$save[["read"]])
cat(sprintf("\nTargets: first answer %.3f s (<= 0.5) and %.2fx read_taxdump() (<= 0.2); ",
  med$store_first[[1]], med$store_first[[1]] / folder))
cat(sprintf("bulk %.2fx (<= 1.1); save %.2fx (<= 1.0); worker %.3f s (<= 0.5);\n",
  paired,
  med$save[["save"]] / med$save[["read"]], med$worker_first[[1]]))
cat(sprintf("  whole process %.2fx Rscript -e NULL (<= 2); first answer in it %.3f s (<= 0.05); peak %.0f MiB (<= 110)\n",
  pr[["whole"]] / pr[["bare"]], pr[["inside"]], pr[["peak_mib"]]))
unlink(dir, recursive = TRUE)
